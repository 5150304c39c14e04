#pragma once
// Parsers of a link message and of two service replies. None throws: a text that does not parse
// leaves the defaults and says so in its code.
#include <cstdint>
#include <string>

// One message received on the local link.
class _ClientCommand {
 public:
  explicit _ClientCommand(const char* text);

  const std::string& MsgType() const { return MsgType_; }
  const std::string& HostUrl() const { return HostUrl_; }
  const std::string& lessonInfo() const { return lessonInfo_; }
  const std::string& userInfo() const { return userInfo_; }
  const std::string& userName() const { return userName_; }
  const std::string& userPsw() const { return userPsw_; }
  const std::string& lessonId() const { return lessonId_; }
  const std::string& mSlideAddr() const { return mSlideAddr_; }
  const std::string& mFsAddr() const { return mFsAddr_; }
  const std::string& clientVersion() const { return clientVersion_; }
  const std::string& userId() const { return userId_; }
  bool isLockScreen() const { return isLockScreen_; }
  // 0 when the text parsed as JSON, -1 otherwise.
  int32_t code() const { return code_; }

 private:
  std::string MsgType_;
  std::string HostUrl_;
  std::string lessonInfo_;
  std::string userInfo_;
  std::string userName_;
  std::string userPsw_;
  std::string lessonId_;
  std::string mSlideAddr_;
  std::string mFsAddr_;
  std::string clientVersion_;
  std::string userId_;
  bool isLockScreen_ = true;
  int32_t code_ = -1;
};

// The reply of an upload service: string members code (default "-1"), data and message. When the
// code stays "-1" the message is the network-error text.
void ParseUploadReply(const std::string& reply, std::string& code, std::string& data,
                      std::string& message);

struct ClientIpReply {
  std::string code = "-1";
  std::string clientIp;
};
ClientIpReply ParseClientIpReply(const std::string& reply);

// The message shown when a service could not be reached or answered nothing usable.
extern const char* const kNetworkErrorText;
