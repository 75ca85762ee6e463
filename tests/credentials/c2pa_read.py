"""Reads a file's C2PA manifest with the SDK's Python bindings (a verifier
that shares none of Reelvane's code) and prints what the tests compare:

    {"state": "Valid"|"Invalid"|"Trusted"|"none"|"error", "failures": [codes],
     "actions": [...], "digital_source_types": [...], "generator": "...",
     "ingredients": [{"title", "has_manifest"}]}
"""
import json
import sys

import c2pa


def main(path):
    out = {"state": "none", "failures": [], "actions": [], "digital_source_types": [], "generator": "",
           "ingredients": []}
    try:
        with c2pa.Reader(path) as reader:
            store = json.loads(reader.json())
            out["state"] = reader.get_validation_state() or store.get("validation_state", "")
    except Exception as e:  # the bindings raise one class per SDK error
        name = type(e).__name__
        out["state"] = "none" if "ManifestNotFound" in name or "JumbfNotFound" in str(e) else "error"
        out["error"] = f"{name}: {e}"
        print(json.dumps(out))
        return
    results = store.get("validation_results", {}).get("activeManifest", {})
    out["failures"] = [s.get("code", "") for s in results.get("failure", [])]
    manifest = store.get("manifests", {}).get(store.get("active_manifest", ""), {})
    gen = manifest.get("claim_generator_info") or [{}]
    out["generator"] = gen[0].get("name", "")
    for a in manifest.get("assertions", []):
        if a.get("label", "").startswith("c2pa.actions"):
            for act in a.get("data", {}).get("actions", []):
                out["actions"].append(act.get("action", ""))
                if act.get("digitalSourceType"):
                    out["digital_source_types"].append(act["digitalSourceType"])
    for ing in manifest.get("ingredients", []):
        out["ingredients"].append({"title": ing.get("title", ""), "has_manifest": bool(ing.get("active_manifest"))})
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
