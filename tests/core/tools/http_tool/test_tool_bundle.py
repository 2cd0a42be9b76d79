import pydantic
import pytest

from velmorix.core.tools.http_tool.tool_bundle import ApiToolBundle
from velmorix.core.tools.http_tool.tool_entities import ToolParameter

REQUIRED = dict(server_url="https://api.example.com/pets/{petId}", method="get",
                operation_id="getPet", openapi={"operationId": "getPet"})


def test_defaults_and_stored_values():
    bundle = ApiToolBundle(**REQUIRED)
    assert bundle.server_url.endswith("/pets/{petId}")
    assert (bundle.summary, bundle.parameters, bundle.returns, bundle.author, bundle.icon) == (
        None, None, None, "", None)
    assert bundle.openapi == {"operationId": "getPet"}
    assert list(ApiToolBundle.model_fields) == [
        "server_url", "method", "summary", "operation_id", "parameters", "returns", "author",
        "icon", "openapi",
    ]


@pytest.mark.parametrize("missing", sorted(REQUIRED))
def test_each_required_field_is_required(missing):
    kw = dict(REQUIRED)
    del kw[missing]
    with pytest.raises(pydantic.ValidationError):
        ApiToolBundle(**kw)


def test_parameter_mappings_become_records():
    entry = dict(name="petId", label={"en_US": "petId"}, type="string", form="llm", required=True)
    bundle = ApiToolBundle(parameters=[entry], returns=[], **REQUIRED)
    assert isinstance(bundle.parameters[0], ToolParameter)
    assert bundle.parameters[0].label.zh_Hans == "petId"
    assert bundle.returns == []


@pytest.mark.parametrize(
    "bad", [{"openapi": ["not", "a", "mapping"]}, {"parameters": [{"name": "x"}]}, {"method": 1}]
)
def test_values_that_do_not_fit_are_refused(bad):
    with pytest.raises(pydantic.ValidationError):
        ApiToolBundle(**{**REQUIRED, **bad})


def test_class_description():
    assert ApiToolBundle.__doc__.splitlines() == [
        "This class is used to store the schema information of an API based tool,",
        "such as the URL, the method, the parameters, etc.",
    ]
