#include "Screen/vc/reverse/ReverseScreenCore.h"

#include <any>

#include "media/video/VideoPlayer.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace pivra::reverse {

namespace {

std::mutex currentMutex;
std::shared_ptr<ReverseScreenCore>& currentScreen() {
  static std::shared_ptr<ReverseScreenCore> screen;
  return screen;
}

}  // namespace

std::shared_ptr<ReverseScreenCore> ReverseScreenCore::create(NetServiceInfo& info, ReverseSessionPortPtr port) {
  if (!port) port = reverseSessionPort();
  return std::shared_ptr<ReverseScreenCore>(new ReverseScreenCore(info, std::move(port)));
}

ReverseScreenCore::ReverseScreenCore(NetServiceInfo& info, ReverseSessionPortPtr port)
    : info_(info), port_(std::move(port)) {}

ReverseScreenCore::~ReverseScreenCore() { observers_.clear(); }

std::shared_ptr<ReverseScreenCore> ReverseScreenCore::current() {
  std::lock_guard lock(currentMutex);
  return currentScreen();
}

void ReverseScreenCore::viewDidLoad(WindowHooks hooks) {
  hooks_ = std::move(hooks);
  h264Decoder_ = std::make_unique<VideoH264Decoder>();
  h264Decoder_->setDelegate(std::weak_ptr<VideoH264DecoderDelegate>(shared_from_this()));
  {
    std::lock_guard lock(lock_);
    bufferData_.clear();
  }
  {
    std::lock_guard lock(currentMutex);
    currentScreen() = shared_from_this();
  }

  std::weak_ptr<ReverseScreenCore> weak = weak_from_this();
  auto& center = notify::NotificationCenter::defaultCenter();
  observers_.push_back(center.addObserver(kReverseWindowWillCloseNotification, [weak](const notify::Notification&) {
    if (auto self = weak.lock()) self->closeWindow();
  }));
  observers_.push_back(center.addObserver(kRTSPConnectStateNotification, [weak](const notify::Notification& n) {
    if (auto self = weak.lock()) self->rtspConnectState(n);
  }));

  port_->onGetBeginReverse([weak](const Bytes& chunk) {
    if (auto self = weak.lock()) self->reassembleReverseFrames(chunk);
  });
  port_->severChangeEndAction([weak] {
    dispatch::mainQueue()->async([weak] {
      auto self = weak.lock();
      if (self && self->hooks_.closeWindow) self->hooks_.closeWindow();
    });
  });
}

void ReverseScreenCore::viewWillAppear() { info_.setRtspStatusType(SessionStatusReverse); }

void ReverseScreenCore::reassembleReverseFrames(const Bytes& chunk) {
  std::vector<Bytes> units;
  {
    std::lock_guard lock(lock_);
    units = bufferData_.append(chunk);
  }
  if (units.empty()) return;
  std::weak_ptr<ReverseScreenCore> weak = weak_from_this();
  for (auto& unit : units) {
    dispatch::mainQueue()->async([weak, unit = std::move(unit)] {
      auto self = weak.lock();
      if (!self || !self->h264Decoder_) return;
      self->h264Decoder_->decodeNalu(unit.data(), static_cast<uint32_t>(unit.size()));
    });
  }
}

size_t ReverseScreenCore::bufferedBytes() const {
  std::lock_guard lock(lock_);
  return bufferData_.buffered();
}

void ReverseScreenCore::decoderDidDecodingFrame(VideoH264Decoder&, const codec::I420BufferPtr& picture) {
  if (!picture) return;
  // The stream follows the receiver's size changes at key frames, so a picture of another size
  // moves the letterbox as a resize would.
  const bool sizeChanged = picture->width() != imageBuffeWidth_ || picture->height() != imageBuffeHeight_;
  if (letterbox_.aspectRatio == 0 || sizeChanged) {
    imageBuffeWidth_ = picture->width();
    imageBuffeHeight_ = picture->height();
    getStartingPosition();
  }
  std::lock_guard lock(lock_);
  dispatch::mainQueue()->async([picture] { VideoPlayer::sharedManager().starPlay(picture); });
}

void ReverseScreenCore::setViewSize(double width, double height) {
  viewWidth_ = width;
  viewHeight_ = height;
}

void ReverseScreenCore::getStartingPosition() {
  const double w = imageBuffeWidth_;
  const double h = imageBuffeHeight_;
  LOG_INFO("--- 反投画面尺寸发生变化 宽：{:f}  高：{:f}---", w, h);
  if (w > 0 && h > 0) letterbox_ = letterboxFor(w, h, viewWidth_, viewHeight_);
}

void ReverseScreenCore::sizeChange() {
  letterbox_.aspectRatio = 0;
  getStartingPosition();
}

void ReverseScreenCore::closeWindow() {
  if (hooks_.restoreKeptWindow) hooks_.restoreKeptWindow();
  auto self = shared_from_this();
  dispatch::mainQueue()->async([self] {
    if (self->h264Decoder_) self->h264Decoder_->stopDecode();
  });
  port_->sendEndAction();
  {
    std::lock_guard lock(currentMutex);
    if (currentScreen().get() == this) currentScreen().reset();
  }
  VideoPlayer::sharedManager().stopPlay();
}

void ReverseScreenCore::rtspConnectState(const notify::Notification& note) {
  // Every post closes the window: the number 0 (the session channel reconnected), 2 (it gave
  // up), and also the receiver's pushed MODERATOR_CONTROL message, which carries bytes. Only
  // the numbers are meant: an invitation or a withdrawal from the receiver's moderator ends a
  // running reverse cast as well. Kept on purpose for now (receivers may rely on it); to be
  // narrowed to the numbers together with the session manager, not here alone.
  if (note.object.type() == typeid(std::vector<uint8_t>))
    LOG_INFO("reverse window closes on a pushed moderator message");
  std::weak_ptr<ReverseScreenCore> weak = weak_from_this();
  dispatch::mainQueue()->async([weak] {
    auto self = weak.lock();
    if (self && self->hooks_.closeWindow) self->hooks_.closeWindow();
  });
}

bool ReverseScreenCore::showsRemoteControls() const { return info_.severControltype() != 4; }

void ReverseScreenCore::sendEventToServceWithEvent(ReverseMouseEvent event, double lx, double ly) {
  const ReceiverPixelSpace space = receiverPixelSpace(info_.disCastWidth(), info_.disCastHeight());
  auto point = receiverPointForWindowPoint(lx, ly, viewWidth_, viewHeight_, letterbox_, space);
  if (!point) return;
  send(mouseMessage(event, *point));
}

void ReverseScreenCore::buttonAction(int tag) {
  if (auto code = keyCodeForButtonTag(tag)) sendButtonActionType(*code);
}

void ReverseScreenCore::sendButtonActionType(uint8_t keyCode) { send(keyMessage(keyCode)); }

void ReverseScreenCore::send(const RemoteInputMessage& message) {
  // Granted without remote control: the session manager drops input too; nothing leaves here.
  if (info_.severControltype() == 4) return;
  std::lock_guard lock(lock_);
  port_->sendControlMessage(Bytes(message.begin(), message.end()));
}

}  // namespace pivra::reverse
