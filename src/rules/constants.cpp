/*
 * Checks at compile time that team_index is case-sensitive and zero-based.
 */
#include "rules/constants.h"

namespace veltrane {
static_assert(team_index("blue") == 0 && team_index("black") == 5 && team_index("Blue") == -1);
}  // namespace veltrane
