"""Checks the graph schema with an independent validator.

Documents the graph readers accept must pass; documents they refuse for a
shape reason must fail, and so must the ones the schema alone is stricter
about (another readable version, out-of-range numbers, the biquad gain rule,
more than 64 nodes).
"""
import json
import sys

import jsonschema


def main(schema_path: str, cases_path: str) -> int:
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    with open(cases_path, encoding="utf-8") as f:
        cases = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    too_many = {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": 0}] * 65}
    sixty_four = {"spec_version": "0.1.0", "nodes": [{"type": "gain", "gain_db": 0}] * 64}
    valid = cases["valid"] + [sixty_four] + schema["examples"]
    valid += [node_schema["examples"][0] for node_schema in schema["properties"]["nodes"]["items"]["oneOf"]]
    refused = cases["shape_refused"] + cases["schema_only_refused"] + [too_many]

    failures = 0
    for doc in valid:
        if "spec_version" not in doc:  # a node example: wrap it into a document
            doc = {"spec_version": "0.1.0", "nodes": [doc]}
        errors = list(validator.iter_errors(doc))
        if errors:
            failures += 1
            print(f"FAIL should pass: {json.dumps(doc)[:200]}: {errors[0].message}")
    for doc in refused:
        if validator.is_valid(doc):
            failures += 1
            print(f"FAIL should be refused: {json.dumps(doc)[:200]}")
    passed = len(valid) + len(refused) - failures
    print(f"{passed} documents as expected, {failures} not")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
