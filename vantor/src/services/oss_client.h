#pragma once
// Our object-storage client for append objects: HEAD and append over HTTPS (libcurl), path
// style (https://<endpoint>/<bucket>/<key>), each request signed with HMAC-SHA1 over the verb,
// Content-MD5, Content-Type, the RFC 822 date (APR), the x-oss- headers and the resource, the
// signature base64-encoded (APR). Error replies are XML, read with Mini-XML.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

struct OssSettings {
  std::string endpoint;  // host[:port]
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string bucket;
};

struct OssResult {
  long status = 0;                             // 0 when no reply arrived
  std::map<std::string, std::string> headers;  // names in lower case
  std::string errorCode, errorMessage;
};

// Once per process before the first request (the APR library); Deinit at the end.
void OssInitialize();
void OssDeinitialize();

// "OSS <id>:<signature>" for a request; exposed for tests.
std::string OssAuthorization(const OssSettings& s, const std::string& verb,
                             const std::string& contentMd5, const std::string& contentType,
                             const std::string& date, const std::string& resource);

// Requests end early (status 0, errorCode "Cancelled") once `*cancel` is true; it is checked
// at least every 50 ms.
OssResult OssHeadObject(const OssSettings& s, const std::string& key,
                        const std::atomic<bool>* cancel);
OssResult OssAppendObject(const OssSettings& s, const std::string& key, uint64_t position,
                          const std::string& body, const std::atomic<bool>* cancel);
