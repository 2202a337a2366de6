#!/usr/bin/python3
"""Validates kestro_up run reports against doc/run-report.schema.json, or
event streams (JSON Lines) line by line against doc/event-stream.schema.json.

usage: validate_report.py REPORT.json [...]
       validate_report.py --events EVENTS.jsonl [...]
Exit status 0 when everything is valid; 1 with the problems listed otherwise.
"""
import json
import pathlib
import sys

import jsonschema

DOC = pathlib.Path(__file__).resolve().parent.parent / "doc"


def problems(validator, document, where_prefix):
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.path)):
        where = "/".join(str(p) for p in error.path) or "(top)"
        yield f"{where_prefix}: {where}: {error.message}"


def main(args):
    events = args[0] == "--events"
    paths = args[1:] if events else args
    schema_file = DOC / ("event-stream.schema.json" if events else "run-report.schema.json")
    validator = jsonschema.Draft202012Validator(json.loads(schema_file.read_text()))
    bad = 0
    for path in paths:
        try:
            text = pathlib.Path(path).read_text()
            documents = ([json.loads(line) for line in text.splitlines()] if events
                         else [json.loads(text)])
        except (OSError, ValueError) as e:
            print(f"{path}: {e}")
            bad += 1
            continue
        for number, document in enumerate(documents, 1):
            prefix = f"{path}:{number}" if events else path
            for problem in problems(validator, document, prefix):
                print(problem)
                bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1:] == ["--events"]:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1:]))
