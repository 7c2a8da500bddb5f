/*
 * Checks and prepares one upload, hands it to the shared FTP client, and routes the client's
 * single completion to a success or a failure block. The file URL is used in two forms: decoded
 * for the local path, still escaped for the remote name. Endpoint and credentials are read from
 * the session state at the time of the call, and all four client settings are made before the
 * transfer is started. The stored blocks are guarded by the mutex, which is released before the
 * client or a block is called.
 */
#include "Utils/FTPManager/FTPPush.h"

#include <atomic>

#include "Utils/FTPManager/FtpProtocol.h"
#include "Utils/FTPManager/FtpServerPath.h"
#include "platform/log/log.h"

namespace pivra::ftp {

FTPPush& FTPPush::sharedInstance() {
  // Allocated once and never deleted, so no destructor runs at process exit while client queues
  // may still be calling back.
  static FTPPush* instance = new FTPPush(NetServiceInfo::sharedManager(), QZTFtpRequest::shared());
  return *instance;
}

FTPPush::FTPPush(NetServiceInfo& info, QZTFtpRequest& client) : info_(info), ftpRequest_(client) {}

std::string FTPPush::fileURLWithPath(const std::string& path) { return "file://" + percentEncodePath(path); }

std::optional<std::string> FTPPush::stringByURLDecode(std::string_view text) { return percentDecode(text); }

std::optional<uint16_t> FTPPush::validPort(std::string_view text) {
  // Five characters at most keep the sum within 99999, so the 32-bit value cannot overflow before
  // the range check. Leading zeros pass: "00021" gives 21, while "70000" and "0" are refused
  // below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::optional<std::string> FTPPush::serverPathFor(const NetServiceInfo& info, std::string_view encodedName) {
  const std::string host = info.ftpIp();
  const auto port = validPort(info.ftpPort());
  if (host.empty() || !port || encodedName.empty()) return std::nullopt;
  // The directory is the receiver's literal text: escaped, so the client's decoding gives it
  // back exactly (a "%" in it included).
  const std::string remoteFile = joinPathComponents(percentEncodePath(info.ftpPath()), encodedName);
  // The port is written from the parsed number, not from the receiver's text, so "00021" appears
  // as ":21".
  return host + ":" + std::to_string(*port) + "/" + remoteFile;
}

void FTPPush::uploadWithftpUrlProgressBlockUploadSuccessUploadFail(const std::string& fileUrl,
                                                                    ProgressBlock progressBlock,
                                                                    ResultBlock uploadSuccess, ResultBlock uploadFail,
                                                                    bool resume) {
  {
    std::lock_guard<std::mutex> lock(m_);
    block_ = std::move(progressBlock);
    success_ = std::move(uploadSuccess);
    fail_ = std::move(uploadFail);
  }
  std::string_view url(fileUrl);
  if (url.substr(0, 7) == "file://") url.remove_prefix(7);
  const size_t slash = url.rfind('/');
  const std::string_view encodedName = slash == std::string_view::npos ? url : url.substr(slash + 1);
  const auto localPath = percentDecode(url);
  const auto serverPath = serverPathFor(info_, encodedName);
  if (!localPath || !serverPath) {
    LOG_WARN("FTP-- push endpoint or file cannot be used (port text of {} bytes)", info_.ftpPort().size());
    // The block is copied out and called without the lock, since it may start another upload,
    // which takes the same mutex.
    ResultBlock fail;
    {
      std::lock_guard<std::mutex> lock(m_);
      fail = fail_;
    }
    if (fail) fail(std::nullopt, QZTFtpRequest::Error{FtpErrorInvalidArgument, "invalid argument"});
    return;
  }

  ftpRequest_.setFtpPassword(info_.ftpPass());
  ftpRequest_.setFtpUser(info_.ftpName());
  ftpRequest_.setServersPath(*serverPath);
  ftpRequest_.setLocalPath(*localPath);
  // Each upload relays to its own blocks, so a late report of an earlier one reaches nobody new.
  ProgressBlock block;
  ResultBlock success, fail;
  {
    std::lock_guard<std::mutex> lock(m_);
    block = block_;
    success = success_;
    fail = fail_;
  }
  // Starting at -1 makes the first report log even at 0 percent. The counter is shared by pointer
  // so that copies of the progress block still count together; 0.465 is truncated to 46 and logs
  // only if the last value was different.
  auto lastPercent = std::make_shared<std::atomic<int>>(-1);
  ftpRequest_.uploadProgressComplete(
      resume,
      [block, lastPercent](uint64_t, float fraction) {
        // A line per whole percent, not one per write.
        const int percent = static_cast<int>(fraction * 100.0f);
        if (lastPercent->exchange(percent) != percent) LOG_INFO("上传进度:{:f}", static_cast<double>(fraction));
        if (block) block(fraction);
      },
      [success, fail](const QZTFtpRequest::Result& result, const std::optional<QZTFtpRequest::Error>& error) {
        const ResultBlock& chosen = error ? fail : success;
        if (chosen) chosen(result, error);
      });
}

void FTPPush::cancelPush() { ftpRequest_.quit(); }

}  // namespace pivra::ftp
