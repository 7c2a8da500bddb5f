// The update check's reply: the fuzzer's bytes as the body the update service answers with,
// through the HTTP helper's JSON parse and the controller's reading of the version list; and
// the rule that names a download from the server's Content-Disposition and URL.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/defaults/defaults.h"
#include "platform/http/fake_http_client.h"
#include "update/DownloadFileName.h"
#include "update/NetworkHelper.h"
#include "update/UpdateVersionController.h"
#include "update/VersionInfo.h"

using namespace pivra;

namespace {

struct Rig {
  std::shared_ptr<http::FakeHttpClient> client;
  std::unique_ptr<defaults::Defaults> settings;
  std::shared_ptr<update::UpdateVersionController> controller;
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

void checkName(std::string_view disposition, std::string_view url) {
  const auto name = update::downloadFileName(disposition, url);
  if (!name) return;
  // Whatever the server says, the name stays inside the download folder.
  PIVRA_FUZZ_CHECK(!name->empty() && name->size() <= update::kMaxFileNameBytes);
  PIVRA_FUZZ_CHECK(name->front() != '.');
  for (const unsigned char c : *name) PIVRA_FUZZ_CHECK(c != '/' && c != '\\' && c >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUp();
  auto& g = rig();
  g.settings = std::make_unique<defaults::Defaults>(fuzz::scratchFolder() / "update-settings.json");
  update::UpdateVersionController::Dependencies deps;
  deps.settings = g.settings.get();
  deps.runningVersion = "1.0.0";
  deps.localized = [](std::string_view k) { return std::string(k); };
  g.controller = update::UpdateVersionController::create(deps);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& g = rig();
  const std::string body(reinterpret_cast<const char*>(data), size);
  // A client of its own per input: the scripted one keeps every request it saw.
  g.client = std::make_shared<http::FakeHttpClient>(dispatch::mainQueue());
  update::NetworkHelper::setClient(g.client);

  bool answered = false;
  g.controller->getVersionUpdateInfo([&](bool, const update::OptionalText&, const update::OptionalText&,
                                         const update::OptionalText&) { answered = true; });
  PIVRA_FUZZ_CHECK(g.client->count() == 1);
  const size_t index = 0;
  http::Response response;
  response.status = 200;
  response.body = body;
  g.client->respond(index, response);
  fuzz::settle();
  PIVRA_FUZZ_CHECK(answered);

  // The same bytes as a download's header and address, cut at the first line feed.
  const std::string_view all(body);
  const size_t cut = all.find('\n');
  checkName(all.substr(0, cut), cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1));
  return 0;
}
