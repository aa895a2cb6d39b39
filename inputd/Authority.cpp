// Root only, for now: the answer where neither polkit nor logind can be
// asked.
#include "inputd/Authority.hpp"

namespace kivora::inputd {

std::variant<Grant, Refusal> authorize(const Caller& caller) {
    if (caller.uid == 0) return Grant{};
    return Refusal::notAuthorized;
}

bool stillActive(const Grant&) { return true; }

SessionWatch::SessionWatch() = default;
SessionWatch::~SessionWatch() = default;
int SessionWatch::fd() const { return -1; }
void SessionWatch::flush() {}

}  // namespace kivora::inputd
