// The description documents' XML Schema (docs/description.xsd) as the describe tests apply it.
#pragma once

#include "testkit.h"

#include <string>

/// The schema file in the source tree.
inline std::string descriptionSchemaPath() {
    return std::string(QUORVST_SOURCE_DIR) + "/docs/description.xsd";
}

/// "" when xmllint finds the document valid against the schema (well-formed included), else
/// its complaint followed by the document.
inline std::string schemaComplaint(const std::string& document) {
    RunResult r = runCommand(
        {"/usr/bin/xmllint", "--noout", "--schema", descriptionSchemaPath(), "-"}, document);
    return r.status == 0 ? "" : r.err + "\n" + document;
}
