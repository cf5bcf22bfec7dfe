// Resource manifests (docs/resources.md): the text kelva_rescomp compiles
// into a resource container. Lives beside the container code so that the
// tool and the tests share one parser.
#pragma once

#include <string>
#include <vector>

#include "platform/posix/resource_container.h"

namespace kelva::platform::posix::res {

// Parses manifest text. `fileName` names it in messages ("<file>:<line>: ...")
// and is the base of relative paths in `file` items. False with the first
// error in *error.
bool compileManifest(const std::string& text, const std::string& fileName, std::vector<Entry>* out,
                     std::string* error);

// The C++ source that embeds a container in a program's ".kelvares" section.
std::string embedSource(const std::vector<std::uint8_t>& container, const std::string& manifestName);

}  // namespace kelva::platform::posix::res
