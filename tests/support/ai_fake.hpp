// The AI services' stand-in started by scripts/test (QN_TEST_AI_URL, tests/fakes/ai-provider.mjs): its
// control calls, and a configuration whose hosted services all point at it.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace qn::test {

class AiFake {
 public:
  // Empty when the stand-in does not run (the test then skips).
  static std::string url();

  // A name (model or key) of the running test alone: the stand-in keeps its scripts by name, runs shared.
  static std::string unique(const std::string& suffix);

  // Scripts what the stand-in answers under `name` (see the stand-in's header) and forgets its requests.
  void behave(const std::string& name, nlohmann::json behaviour) const;
  // What it received under `name`, in order.
  nlohmann::json requests(const std::string& name) const;
  // Releases the answers and streams held under `name`.
  void release(const std::string& name) const;

  // The testing configuration with every hosted AI service at the stand-in, private hosts allowed.
  static std::shared_ptr<const config::Config> config();
};

}  // namespace qn::test
