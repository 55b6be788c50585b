/*
 * Adapts a core::App to the AppApi interface that the terminal interface works against. Each call
 * is handed straight to the App, and the adapter keeps no state beyond its shared pointer. That
 * pointer keeps the App alive for as long as an AppPtr holds the adapter.
 */
#include "tui/app_api.h"

#include "core/app.h"

namespace tui {
namespace {

class coreApp final : public AppApi {
 public:
  explicit coreApp(std::shared_ptr<core::App> a) : a_(std::move(a)) {}
  void Dispatch(core::Command c) override { a_->Dispatch(std::move(c)); }
  base::Chan<core::EventPtr> Events() const override { return a_->Events(); }
  std::pair<base::Chan<core::EventPtr>, std::function<void()>> Subscribe() override { return a_->Subscribe(); }
  core::State State() const override { return a_->State(); }
  std::pair<uint64_t, uint64_t> RelayStats() const override { return a_->RelayStats(); }
  std::string DataDir() const override { return a_->DataDir(); }
  void Close() override { a_->Close(); }

 private:
  std::shared_ptr<core::App> a_;
};

}  // namespace

AppPtr CoreApp(std::shared_ptr<core::App> app) { return std::make_shared<coreApp>(std::move(app)); }

}  // namespace tui
