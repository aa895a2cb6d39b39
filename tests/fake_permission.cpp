// The permission, as a test decides it: for the permission flow's logic only.
#include "fake_permission.hpp"

#include "platform/Permission.hpp"

namespace fake {
bool trusted = false;
int prompts = 0;
}  // namespace fake

namespace platform {

bool isProcessTrusted() { return fake::trusted; }

bool isProcessTrustedWithPrompt() {
    ++fake::prompts;
    return fake::trusted;
}

}  // namespace platform
