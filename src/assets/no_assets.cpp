// An empty embedded tree, for the link probe (reelvane-linkprobe): the
// program linked exactly as the real one but before the front end and its
// notices exist, so the notices can list the libraries the program links.
#include "assets/embedded.h"

namespace rv::assets {

std::vector<EmbeddedFile> embeddedFiles() { return {}; }

}  // namespace rv::assets
