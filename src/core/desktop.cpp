#include "core/desktop.h"

#include <atomic>

namespace rv {

namespace {
std::atomic<Desktop*> g_desktop{nullptr};
}

Desktop* desktop() { return g_desktop.load(); }
void setDesktop(Desktop* d) { g_desktop.store(d); }

}  // namespace rv
