/*
 * Runs a reverse cast apart from its window. Chunks from the live channel are cut into access
 * units and queued under lock_, the main queue decodes one unit per turn, and a decoded picture
 * updates the letterbox before it goes to the shared player. Input takes the opposite way: a
 * window point is mapped through that letterbox and leaves through port_. viewDidLoad has to run
 * first, since it creates the decoder and registers the callbacks. They hold weak references, so
 * one that fires late finds no screen and does nothing.
 */
#include "Screen/vc/reverse/ReverseScreenCore.h"

#include <any>

#include "media/video/VideoPlayer.h"
#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace pivra::reverse {

namespace {

std::mutex currentMutex;
// Hands out a reference to the shared pointer itself, so callers hold currentMutex for as long as
// they use it.
std::shared_ptr<ReverseScreenCore>& currentScreen() {
  static std::shared_ptr<ReverseScreenCore> screen;
  return screen;
}

}  // namespace

std::shared_ptr<ReverseScreenCore> ReverseScreenCore::create(NetServiceInfo& info, ReverseSessionPortPtr port) {
  if (!port) port = reverseSessionPort();
  // The constructor is private, which rules out std::make_shared. The object must be owned by a
  // shared_ptr before viewDidLoad, because shared_from_this throws without an owner.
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
    // This strong reference keeps the screen alive until closeWindow resets it, even if the window
    // side lets go earlier.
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
    // The session manager has ended the cast already (its BYE, or the session is gone): the
    // window's close below must not end it a second time.
    if (auto self = weak.lock()) self->castEnded_.store(true);
    // This handler may run on any queue while the hook touches the window, hence the hop. Closing
    // the window leads back to closeWindow(), which then finds castEnded_ set.
    dispatch::mainQueue()->async([weak] {
      auto self = weak.lock();
      if (self && self->hooks_.closeWindow) self->hooks_.closeWindow();
    });
  });
}

void ReverseScreenCore::viewWillAppear() { info_.setRtspStatusType(SessionStatusReverse); }

void ReverseScreenCore::reassembleReverseFrames(const Bytes& chunk) {
  bool post = false;
  {
    std::lock_guard lock(lock_);
    for (auto& unit : bufferData_.append(chunk)) admitLocked(std::move(unit));
    // decodeQueued_ allows one decode turn on the main queue at a time. A chunk that completes
    // three units posts one turn, and that turn posts the next while units remain.
    if (!waiting_.empty() && !decodeQueued_) decodeQueued_ = post = true;
  }
  if (!post) return;
  std::weak_ptr<ReverseScreenCore> weak = weak_from_this();
  dispatch::mainQueue()->async([weak] {
    if (auto self = weak.lock()) self->decodeNextWaitingUnit();
  });
}

void ReverseScreenCore::admitLocked(Bytes unit) {
  // Only a key frame can follow dropped units: the slices after a gap refer to pictures the
  // decoder never saw.
  if (skipToKeyFrame_ || waiting_.size() >= kMaxWaitingUnits) {
    // Units are searched for a key frame only on this path, not while decoding keeps up. Example:
    // eight units wait and a ninth without a key frame arrives. All nine are dropped,
    // droppedUnits_ grows by 9, and each later unit adds 1 until a key frame comes. Had the ninth
    // been a key frame, only the eight would go and it would wait alone.
    const bool key = containsKeyFrame(unit);
    if (!skipToKeyFrame_) {
      droppedUnits_ += waiting_.size();
      waiting_.clear();
      LOG_INFO("reverse stream: decoding falls behind; waiting units dropped until the next key frame");
    }
    if (!key) {
      skipToKeyFrame_ = true;
      ++droppedUnits_;
      return;
    }
    skipToKeyFrame_ = false;
  }
  waiting_.push_back(std::move(unit));
}

void ReverseScreenCore::decodeNextWaitingUnit() {
  Bytes unit;
  bool more;
  {
    std::lock_guard lock(lock_);
    if (waiting_.empty()) {
      decodeQueued_ = false;
      return;
    }
    unit = std::move(waiting_.front());
    waiting_.pop_front();
    more = !waiting_.empty();
    // Set in the same locked section as the pop. If nothing is left, a chunk arriving during the
    // decode sees false and posts its own turn; otherwise the flag stays set and this turn posts
    // the next, so no unit is stranded.
    decodeQueued_ = more;
  }
  // Decoded without lock_: the live channel would otherwise wait out every decode, and
  // decoderDidDecodingFrame takes the same non-recursive mutex.
  if (h264Decoder_) h264Decoder_->decodeNalu(unit.data(), static_cast<uint32_t>(unit.size()));
  if (!more) return;
  // One unit per turn, so other main-queue work runs between them.
  std::weak_ptr<ReverseScreenCore> weak = weak_from_this();
  dispatch::mainQueue()->async([weak] {
    if (auto self = weak.lock()) self->decodeNextWaitingUnit();
  });
}

size_t ReverseScreenCore::bufferedBytes() const {
  std::lock_guard lock(lock_);
  return bufferData_.buffered();
}

size_t ReverseScreenCore::waitingUnits() const {
  std::lock_guard lock(lock_);
  return waiting_.size();
}

uint64_t ReverseScreenCore::droppedUnits() const {
  std::lock_guard lock(lock_);
  return droppedUnits_;
}

// Returns a copy, so a caller works with a view size and a letterbox read in one locked step.
ReverseScreenCore::Geometry ReverseScreenCore::geometry() const {
  std::lock_guard lock(geometryMutex_);
  return geometry_;
}

double ReverseScreenCore::aspectRatio() const { return geometry().letterbox.aspectRatio; }
double ReverseScreenCore::offset_x() const { return geometry().letterbox.offsetX; }
double ReverseScreenCore::offset_y() const { return geometry().letterbox.offsetY; }
double ReverseScreenCore::imageBuffeWidth() const { return geometry().imageWidth; }
double ReverseScreenCore::imageBuffeHeight() const { return geometry().imageHeight; }

void ReverseScreenCore::decoderDidDecodingFrame(VideoH264Decoder&, const codec::I420BufferPtr& picture) {
  if (!picture) return;
  // The stream follows the receiver's size changes at key frames, so a picture of another size
  // moves the letterbox as a resize would.
  bool moved;
  {
    std::lock_guard lock(geometryMutex_);
    const bool sizeChanged = picture->width() != geometry_.imageWidth || picture->height() != geometry_.imageHeight;
    // An aspect ratio of 0 means the letterbox is still to be computed, as at the start and after
    // sizeChange(). Otherwise only a new picture size, such as 1920 x 1080 turning into 1080 x
    // 1920, triggers the work.
    moved = geometry_.letterbox.aspectRatio == 0 || sizeChanged;
    if (moved) {
      geometry_.imageWidth = picture->width();
      geometry_.imageHeight = picture->height();
    }
  }
  // Called after the block above has released geometryMutex_, which getStartingPosition locks
  // again. lock_ is taken only afterwards, so the two mutexes are never held together.
  if (moved) getStartingPosition();
  std::lock_guard lock(lock_);
  dispatch::mainQueue()->async([picture] { VideoPlayer::sharedManager().starPlay(picture); });
}

// Stores the size only. The letterbox still belongs to the old size until getStartingPosition
// runs.
void ReverseScreenCore::setViewSize(double width, double height) {
  std::lock_guard lock(geometryMutex_);
  geometry_.viewWidth = width;
  geometry_.viewHeight = height;
}

void ReverseScreenCore::getStartingPosition() {
  double w, h;
  {
    std::lock_guard lock(geometryMutex_);
    w = geometry_.imageWidth;
    h = geometry_.imageHeight;
    // Before the first picture both sizes are 0 and the letterbox keeps its zeros, so that picture
    // computes it on arrival.
    if (w > 0 && h > 0) geometry_.letterbox = letterboxFor(w, h, geometry_.viewWidth, geometry_.viewHeight);
  }
  LOG_INFO("--- 反投画面尺寸发生变化 宽：{:f}  高：{:f}---", w, h);
}

void ReverseScreenCore::sizeChange() {
  {
    std::lock_guard lock(geometryMutex_);
    geometry_.letterbox.aspectRatio = 0;
  }
  getStartingPosition();
}

void ReverseScreenCore::closeWindow() {
  if (hooks_.restoreKeptWindow) hooks_.restoreKeptWindow();
  auto self = shared_from_this();
  // The captured self keeps the decoder's owner alive until this task has run, although the
  // process-wide reference is dropped further down.
  dispatch::mainQueue()->async([self] {
    if (self->h264Decoder_) self->h264Decoder_->stopDecode();
  });
  // exchange makes the end request happen at most once: a repeated close, or one that follows the
  // session's own end, sees true and sends nothing.
  if (castEnded_.exchange(true)) {
    LOG_INFO("reverse casting was ended by the session: the window closes without a request");
  } else {
    port_->sendEndAction();
  }
  {
    std::lock_guard lock(currentMutex);
    // A newer screen may have taken the reference in the meantime, and closing this one must not
    // drop it.
    if (currentScreen().get() == this) currentScreen().reset();
  }
  VideoPlayer::sharedManager().stopPlay();
}

void ReverseScreenCore::rtspConnectState(const notify::Notification& note) {
  // The session channel's numbers close the window: 0 (it reconnected, the reverse cast is
  // gone) and 2 (it gave up). The receiver's pushed MODERATOR_CONTROL message (bytes) is an
  // invitation or its withdrawal, which leaves a running reverse cast alone.
  int64_t number = -1;
  // any_cast matches the exact type, so an int needs its own attempt. The pointer form gives null
  // on a mismatch instead of throwing; any other payload leaves number at -1, which closes
  // nothing.
  if (const auto* n = std::any_cast<int64_t>(&note.object)) number = *n;
  else if (const auto* i = std::any_cast<int>(&note.object)) number = *i;
  if (number != 0 && number != 2) return;
  std::weak_ptr<ReverseScreenCore> weak = weak_from_this();
  dispatch::mainQueue()->async([weak] {
    auto self = weak.lock();
    if (self && self->hooks_.closeWindow) self->hooks_.closeWindow();
  });
}

bool ReverseScreenCore::showsRemoteControls() const { return info_.severControltype() != 4; }

void ReverseScreenCore::sendEventToServceWithEvent(ReverseMouseEvent event, double lx, double ly) {
  const ReceiverPixelSpace space = receiverPixelSpace(info_.disCastWidth(), info_.disCastHeight());
  const Geometry g = geometry();
  auto point = receiverPointForWindowPoint(lx, ly, g.viewWidth, g.viewHeight, g.letterbox, space);
  if (!point) return;
  // Only moves and drags go out as replaceable. Losing a press or release to a later message would
  // leave the receiver with a wrong button state.
  send(mouseMessage(event, *point), event == ReverseMouseEvent::MouseMoved || event == ReverseMouseEvent::LeftMouseDragged);
}

void ReverseScreenCore::buttonAction(int tag) {
  // A tag without a key code sends nothing.
  if (auto code = keyCodeForButtonTag(tag)) sendButtonActionType(*code);
}

void ReverseScreenCore::sendButtonActionType(uint8_t keyCode) { send(keyMessage(keyCode)); }

void ReverseScreenCore::send(const RemoteInputMessage& message, bool isMove) {
  // Granted without remote control: the session manager drops input too; nothing leaves here.
  if (info_.severControltype() == 4) return;
  std::lock_guard lock(lock_);
  const Bytes bytes(message.begin(), message.end());
  if (isMove) {
    port_->sendControlMove(bytes);
  } else {
    port_->sendControlMessage(bytes);
  }
}

}  // namespace pivra::reverse
