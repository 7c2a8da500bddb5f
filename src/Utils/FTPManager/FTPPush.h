#pragma once
// The thin layer between the file push and the FTP client: it builds the server path and the
// credentials from the session state (the FTP endpoint FILE_SETUP filled in) and turns the
// client's completion into a success or a failure call.
//
// The blocks run on the client's queues (progress on its data queue, the end on its operation
// queue, or on the caller's thread when the endpoint cannot be used); callers move to the main
// queue themselves. A cancelled upload calls neither.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/FTPManager/QZTFtpRequest.h"
#include "protocol/NetServiceInfo.h"

namespace pivra::ftp {

class FTPPush {
 public:
  using ProgressBlock = std::function<void(float fraction)>;
  using ResultBlock = std::function<void(const QZTFtpRequest::Result& result, const std::optional<QZTFtpRequest::Error>& error)>;

  // The one instance, over the process's session state and FTP client.
  static FTPPush& sharedInstance();
  FTPPush(NetServiceInfo& info, QZTFtpRequest& client);

  // Uploads the local file named by the file URL ("file:///home/u/tmp/a%20b.pdf") to the
  // receiver's FTP directory and returns at once. `resume` continues a partial remote file of
  // the same name (only when it is shorter than the local file and not empty); the file push
  // asks for it only after an upload of this very copy was interrupted. A port that is not
  // 1-65535 or an empty host fails at once with 602.
  void uploadWithftpUrlProgressBlockUploadSuccessUploadFail(const std::string& fileUrl, ProgressBlock progressBlock,
                                                            ResultBlock uploadSuccess, ResultBlock uploadFail,
                                                            bool resume = false);
  // Stops the running upload: the client's quit (data connection closed, QUIT sent).
  void cancelPush();

  // "file://" and the percent-escaped path.
  static std::string fileURLWithPath(const std::string& path);
  // The percent escapes decoded as UTF-8; nothing when that fails.
  static std::optional<std::string> stringByURLDecode(std::string_view text);
  // The FTP port as FILE_SETUP gave it, when it is a port: decimal digits, 1-65535.
  static std::optional<uint16_t> validPort(std::string_view text);
  // "host:port/" + the directory (escaped) joined with the (escaped) remote name; nothing when
  // the endpoint cannot be used.
  static std::optional<std::string> serverPathFor(const NetServiceInfo& info, std::string_view encodedName);

 private:
  NetServiceInfo& info_;
  QZTFtpRequest& ftpRequest_;
  std::mutex m_;
  ProgressBlock block_;
  ResultBlock success_;
  ResultBlock fail_;
};

}  // namespace pivra::ftp
