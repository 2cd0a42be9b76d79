"""A YAML-described MCP server: the texts clients see come from descriptions.yaml."""

import argparse
import os

from pydantic import BaseModel

from velmorix import YAMLMCP

mcp = YAMLMCP(yaml_path=os.path.join(os.path.dirname(os.path.abspath(__file__)), "descriptions.yaml"))


@mcp.model
class Forecast(BaseModel):
    city: str
    days: int
    temperature: float


@mcp.tool
def get_weather(city: str, days: int = 3) -> Forecast:
    return Forecast(city=city, days=days, temperature=21.5)


@mcp.resource()
def app_settings() -> str:
    return "units=metric"


@mcp.prompt
def summarise(text: str) -> str:
    return f"Summarise this in one sentence: {text}"


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8001)
    args = parser.parse_args()
    # refused here, as the velmorix commands refuse it: the server would fail only once
    # started, with a long traceback, or (for 0) serve on a port of its own choosing
    if not 1 <= args.port <= 65535:
        parser.error(f"argument --port: invalid port: {args.port} (must be 1-65535)")
    try:
        mcp.run(transport="http", host=args.host, port=args.port, path="/mcp")
    except KeyboardInterrupt:
        # Ctrl-C is how this server is stopped: the server has shut down by now, and the
        # interrupt it passes on needs no traceback
        pass
