// An endpoint whose port comes from a function: tests move the app at will.
#pragma once

#include <functional>
#include <utility>

#include "endpoint/endpoint.h"

namespace qm::testing {

class FuncEndpoint : public endpoint::Endpoint {
 public:
  explicit FuncEndpoint(std::function<int()> port) : port_(std::move(port)) {}
  Result<int> Read(const Context&) override { return port_(); }

 private:
  std::function<int()> port_;
};

}  // namespace qm::testing
