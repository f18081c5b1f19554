// Confinement on Windows: none is put in place; a conversion relies on the access its user has.
#include "files/confinement.hpp"

namespace palmconv::platform {

Confinement confine(const std::string&) { return {}; }

}  // namespace palmconv::platform
