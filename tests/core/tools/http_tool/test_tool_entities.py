import datetime
import enum
import json

import pydantic
import pytest

from velmorix.core.tools.http_tool.tool_entities import (
    MultilingualText,
    ToolParameter,
    ToolParameterOption,
)

Type = ToolParameter.ToolParameterType
Form = ToolParameter.ToolParameterForm


def minimal(**overrides):
    kw = dict(name="n", label=MultilingualText(en_US="N"), type=Type.STRING, form=Form.LLM)
    kw.update(overrides)
    return ToolParameter(**kw)


@pytest.mark.parametrize(
    "kwargs, zh",
    [
        ({"en_US": "Name"}, "Name"),
        ({"en_US": "Name", "zh_Hans": ""}, "Name"),
        ({"en_US": "Name", "zh_Hans": None}, "Name"),
        ({"en_US": "Name", "zh_Hans": "名字"}, "名字"),
        ({"en_US": "", "zh_Hans": ""}, ""),
    ],
)
def test_multilingual_text_falls_back_to_english(kwargs, zh):
    text = MultilingualText(**kwargs)
    assert text.zh_Hans == zh
    assert text.en_US == kwargs["en_US"]


def test_multilingual_text_fallback_also_applies_when_nested():
    param = minimal(label={"en_US": "N", "zh_Hans": None})
    assert param.label.zh_Hans == "N"


@pytest.mark.parametrize(
    "make",
    [
        lambda: MultilingualText(zh_Hans="名字"),
        lambda: MultilingualText(en_US=5),
        lambda: MultilingualText("positional"),
    ],
)
def test_multilingual_text_rejects_bad_construction(make):
    with pytest.raises((pydantic.ValidationError, TypeError)):
        make()


def test_multilingual_text_to_dict_order_and_values():
    d = MultilingualText(en_US="Name", zh_Hans="名字").to_dict()
    assert list(d.items()) == [("zh_Hans", "名字"), ("en_US", "Name")]
    assert type(d) is dict


@pytest.mark.parametrize("raw, stored", [(7, "7"), ("7", "7"), (None, "None"), (True, "True")])
def test_option_value_is_stored_as_text(raw, stored):
    option = ToolParameterOption(value=raw, label=MultilingualText(en_US="x"))
    assert option.value == stored and type(option.value) is str


def test_option_validator_is_a_before_classmethod():
    assert ToolParameterOption.transform_id_to_str.__doc__ == "Convert value to string if needed"
    info = ToolParameterOption.__pydantic_decorators__.field_validators["transform_id_to_str"].info
    assert info.fields == ("value",) and info.mode == "before"


def test_enumerations():
    assert issubclass(Type, str) and issubclass(Type, enum.Enum)
    assert [(m.name, m.value) for m in Type] == [
        ("STRING", "string"),
        ("NUMBER", "number"),
        ("BOOLEAN", "boolean"),
        ("SELECT", "select"),
        ("SECRET_INPUT", "secret-input"),
        ("FILE", "file"),
        ("INT", "int"),
        ("BOOL", "bool"),
        ("FLOAT", "float"),
    ]
    assert Type.STRING == "string"
    assert not issubclass(Form, str)
    assert [m.value for m in Form] == ["schema", "form", "llm"]
    assert Form.LLM != "llm"
    assert Type.__qualname__ == "ToolParameter.ToolParameterType"
    assert Form.__doc__ == "When the parameter value should be provided"


def test_parameter_defaults_and_text_values_for_enumerations():
    p = minimal(type="number", form="llm")
    assert p.type is Type.NUMBER and p.form is Form.LLM
    assert p.required is False
    for name in ("human_description", "placeholder", "llm_description", "default", "min", "max",
                 "options"):
        assert getattr(p, name) is None
    assert list(ToolParameter.model_fields) == [
        "name", "label", "human_description", "placeholder", "type", "form", "llm_description",
        "required", "default", "min", "max", "options",
    ]
    assert ToolParameter.model_fields["name"].description == "The name of the parameter"


@pytest.mark.parametrize(
    "overrides",
    [{"type": "integer"}, {"form": "LLM"}, {"default": object()}, {"name": 3}, {"label": None}],
)
def test_parameter_rejects_values_that_do_not_fit(overrides):
    with pytest.raises(pydantic.ValidationError):
        minimal(**overrides)


UTC = datetime.timezone.utc


# A default is kept as the document holds it: any JSON value, and the dates and times that
# a YAML document holds for unquoted ISO text; its JSON form is ISO text.
@pytest.mark.parametrize(
    "value, as_json",
    [("text", "text"), ("", ""), (5, 5), (0, 0), (2.5, 2.5), (True, True), (False, False),
     ([1, "a"], [1, "a"]), ([], []), (None, None), ({"a": {"b": [1, None]}}, {"a": {"b": [1, None]}}),
     ({}, {}), ("2024-01-01", "2024-01-01"),
     (datetime.date(2024, 1, 1), "2024-01-01"),
     (datetime.datetime(2024, 1, 1), "2024-01-01T00:00:00"),
     (datetime.datetime(2024, 1, 1, 10, 30, 5, 250000), "2024-01-01T10:30:05.250000"),
     (datetime.datetime(2024, 1, 1, 10, tzinfo=UTC), "2024-01-01T10:00:00Z"),
     ([datetime.date(2024, 1, 1)], ["2024-01-01"]),
     ({"from": datetime.date(2024, 1, 1)}, {"from": "2024-01-01"})],
)
def test_parameter_default_keeps_its_kind(value, as_json):
    parameter = minimal(default=value)
    assert parameter.default == value and type(parameter.default) is type(value)
    assert json.loads(parameter.model_dump_json())["default"] == as_json


def test_parameter_is_mutable_without_validation_and_ignores_unknown_keywords():
    p = minimal(unknown="x")
    assert not hasattr(p, "unknown")
    p.type = "anything"
    assert p.type == "anything"


def test_get_simple_instance():
    p = ToolParameter.get_simple_instance("q", "the query", Type.STRING, True)
    assert (p.name, p.type, p.form, p.llm_description, p.required) == (
        "q", Type.STRING, Form.LLM, "the query", True)
    assert p.options is None and p.default is None and p.placeholder is None
    assert p.label.to_dict() == p.human_description.to_dict() == {"zh_Hans": "", "en_US": ""}
    p.label.en_US = "changed"
    assert p.human_description.en_US == ""


@pytest.mark.parametrize("options, values", [(["a", "b"], ["a", "b"]), ([], None), (None, None)])
def test_get_simple_instance_options(options, values):
    p = ToolParameter.get_simple_instance("q", "d", Type.SELECT, False, options=options)
    if values is None:
        assert p.options is None
    else:
        assert [o.value for o in p.options] == values
        assert [o.label.to_dict() for o in p.options] == [{"zh_Hans": v, "en_US": v} for v in values]


def test_get_simple_instance_builds_the_class_it_is_called_on():
    class Sub(ToolParameter):
        pass

    assert type(Sub.get_simple_instance("q", "d", "number", False)) is Sub


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"options": 5}, TypeError),
        ({"options": [1]}, pydantic.ValidationError),
        ({"param_type": "integer"}, pydantic.ValidationError),
    ],
)
def test_get_simple_instance_failures(kwargs, error):
    args = dict(name="q", llm_description="d", param_type=Type.STRING, required=False)
    args.update(kwargs)
    with pytest.raises(error):
        ToolParameter.get_simple_instance(**args)
