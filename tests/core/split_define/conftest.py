import textwrap

import pytest

WEATHER_YAML = """
server:
  name: weather-desk
  instructions: Answer questions about the weather
tools:
  get_weather:
    description: Forecast for one city
    parameters:
      city: Name of the city
      days:
        description: Number of days to cover
resources:
  app_settings:
    uri: settings://app
    description: Application settings
prompts:
  summarise:
    description: Summarise a text
responses:
  Forecast:
    temperature: Degrees Celsius
"""


@pytest.fixture
def write_yaml(tmp_path):
    def write(text, name="descriptions.yaml"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(text), encoding="utf-8")
        return str(path)

    return write


@pytest.fixture
def weather_yaml(write_yaml):
    return write_yaml(WEATHER_YAML)
