// Administrative commands of the program.
#pragma once

namespace qn {
struct App;
}

namespace qn::launcher {

// Prepares a new server installation: schema, reference rows, the super-administrator and the
// administrator of "Cabinet Principal". Safe to run again: what exists is left alone.
// Answers the process exit status.
int run_bootstrap(App& app);

}  // namespace qn::launcher
