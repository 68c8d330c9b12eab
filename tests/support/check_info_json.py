#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Holds outputs of --info --json to the published schema (docs/info.schema.json).

The published schema lets each object carry members it does not name, so that a consumer keeps
accepting what a later program of the same schema_version adds. The program itself is held tighter:
here every object the schema describes is closed (its additionalProperties made false) and must
list all its members as required, so a member the program writes that the schema does not describe,
or one renamed on one side only, fails. Each output is also checked to still pass the published
schema with a member added to every object, as a later output of the same version may carry one.

Usage: check_info_json.py SCHEMA FILE...   validates each FILE (one JSON object on one line) and
                                           prints "kind<TAB>KIND" for each
       check_info_json.py --kinds SCHEMA   prints the schema's closed list of kinds, one a line
Uses Debian's python3-jsonschema (Draft202012Validator).
"""
import copy
import json
import sys

from jsonschema import Draft202012Validator

ADDED = "a_member_added_later"


def _closed(node, problems, where="#"):
    if isinstance(node, list):
        return [_closed(v, problems, f"{where}/{i}") for i, v in enumerate(node)]
    if not isinstance(node, dict):
        return node
    out = {k: _closed(v, problems, f"{where}/{k}") for k, v in node.items()}
    if "additionalProperties" in node:
        out["additionalProperties"] = False
        if "required" in node and set(node["required"]) != set(node.get("properties", {})):
            problems.append(f"{where}: required {sorted(node['required'])} is not every member "
                            f"{sorted(node.get('properties', {}))}")
    return out


def load(schema_path):
    """The published schema's validator and the closed one the program is held to."""
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    Draft202012Validator.check_schema(schema)
    if schema.get("$schema") != "https://json-schema.org/draft/2020-12/schema":
        raise SystemExit(f"{schema_path}: not a draft 2020-12 schema")
    problems = []
    closed = _closed(schema, problems)
    if problems:
        raise SystemExit(f"{schema_path}: " + "; ".join(problems))
    return Draft202012Validator(schema), Draft202012Validator(closed)


def _with_added_members(obj):
    d = copy.deepcopy(obj)
    d[ADDED] = 1
    for name in ("parts", "keys", "checks", "skipped"):
        for item in d.get(name, []):
            item[ADDED] = 1
    if isinstance(d.get("problem"), dict):
        d["problem"][ADDED] = 1
    if d.get("fields"):  # an object that describes no file keeps its fields empty
        d["fields"][ADDED] = "text"
    return d


def check_text(validators, text, name):
    """Returns (the object or None, a list of what is wrong with `text`)."""
    published, closed = validators
    if not text.endswith("\n") or text.count("\n") != 1:
        return None, [f"{name}: not exactly one line: {text!r}"]
    try:
        obj = json.loads(text)
    except ValueError as e:
        return None, [f"{name}: no JSON: {e}"]
    errors = [f"{name}: {'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}"
              for e in closed.iter_errors(obj)]
    errors += [f"{name}: with an added member: {e.message}"
               for e in published.iter_errors(_with_added_members(obj))]
    return obj, errors


def check_file(schema_path, path):
    """Raises SystemExit naming what is wrong when the output in `path` does not match the schema."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        obj, errors = check_text(load(schema_path), f.read(), path)
    if errors:
        raise SystemExit("\n".join(errors))
    return obj


def main(argv):
    if len(argv) == 3 and argv[1] == "--kinds":
        with open(argv[2], encoding="utf-8") as f:
            print("\n".join(json.load(f)["properties"]["kind"]["enum"]))
        return 0
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    validators = load(argv[1])
    failed = False
    for path in argv[2:]:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            obj, errors = check_text(validators, f.read(), path)
        for e in errors:
            print(e, file=sys.stderr)
        failed = failed or bool(errors)
        if obj is not None:
            print(f"kind\t{obj.get('kind')}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
