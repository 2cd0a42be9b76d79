"""Tools for `velmorix run examples/calculator/tools.py`: the command builds the server from
tools.yaml beside this file and puts it in the global `mcp` before this script runs, so the
script only defines its tools; their descriptions come from the YAML file."""

from pydantic import BaseModel


@mcp.model
class Quotient(BaseModel):
    quotient: int
    remainder: int


@mcp.tool
def add(a: float, b: float) -> float:
    return a + b


@mcp.tool
def divide(dividend: int, divisor: int) -> Quotient:
    return Quotient(quotient=dividend // divisor, remainder=dividend % divisor)
