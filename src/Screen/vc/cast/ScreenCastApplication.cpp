// The casting screen's pipeline over the process's own parts: the X11 window server, the media
// channel, the session state and the shared managers.
#include "Screen/vc/capture/X11CastDisplays.h"
#include "Screen/vc/cast/ScreenCastController.h"
#include "Socket/ScreenRecord/ScreenRecordSocketServeManager.h"
#include "platform/x11/capture/screen_grabber.h"
#include "platform/x11/display_backend.h"
#include "protocol/NetServiceInfo.h"

namespace pivra {

namespace {

class MediaChannelSink final : public MediaPacketSink {
 public:
  explicit MediaChannelSink(std::shared_ptr<ScreenRecordSocketServeManager> channel) : channel_(std::move(channel)) {}
  void sendPacket(std::vector<uint8_t> packet) override {
    // The channel takes one whole packet per write, from the picture and the sound threads.
    std::lock_guard lock(m_);
    channel_->writeToTCPWithData(packet);
  }
  bool isConnected() const override { return channel_->is_connect(); }

 private:
  std::mutex m_;
  std::shared_ptr<ScreenRecordSocketServeManager> channel_;
};

}  // namespace

ScreenCastController::Dependencies ScreenCastController::applicationDependencies(ApplicationParts parts) {
  Dependencies d;
  NetServiceInfo* info = parts.session ? parts.session : &NetServiceInfo::sharedManager();
  d.session = info;
  auto grabber = x11::createScreenGrabber();
  auto displays = std::make_shared<X11CastDisplays>(x11::DisplayBackend::shared(), grabber);
  d.displays = displays;

  auto env = std::make_shared<CallbackLiveVideoEnvironment>();
  env->castLinesFn = [info] { return info->castLines(); };
  env->castingFn = [info] { return info->casting(); };
  env->mainScreenSizeFn = [displays] { return displays->mainScreenFrame().size(); };
  ScreenCastEncoderConfig::Dependencies ed;
  ed.environment = env;
  ed.displays = displays;
  d.encoder = std::make_shared<ScreenCastEncoderConfig>(ed);

  ScreenCastCapture::Dependencies cd;
  cd.encoder = d.encoder;
  cd.grabber = grabber;
  cd.displays = displays;
  cd.sink = std::make_shared<MediaChannelSink>(parts.media ? parts.media : ScreenRecordSocketServeManager::sharedInstance());
  cd.session = info;
  cd.sound = parts.sound;
  d.capture = ScreenCastCapture::create(cd);

  // The pointer's gate reads the same session state as the rest of the pipeline.
  ScreenCastPointer::Dependencies pd;
  pd.sessionStatus = [info] { return info->rtspStatusType(); };
  d.pointer = std::make_shared<ScreenCastPointer>(pd);
  d.watchShareEnded = [weakGrabber = std::weak_ptr<x11::ScreenGrabber>(grabber)](std::function<void()> ended) {
    if (auto g = weakGrabber.lock()) g->setShareEndedHandler(std::move(ended));
  };
  return d;
}

}  // namespace pivra
