/*
 * Builds, signs and sends one blocking HTTPS request at a time to the object store and turns the
 * outcome into an OssResult. The two request functions only pick verb, query and body; Perform
 * signs the date and resource, then drives the transfer itself so that it can watch the cancel
 * flag. Reply headers go straight into the result, while the reply body is kept aside and parsed
 * only for a status outside 200 to 299. The start and end calls share one counter under a mutex.
 */
#include "services/oss_client.h"

#include <apr_base64.h>
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_time.h>
#include <curl/curl.h>
#include <mxml.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "platform/settings.h"

namespace {
std::mutex g_initMutex;
// Guarded by g_initMutex. Counts nested starts, so only the first start and the matching last end
// touch the library.
int g_initCount = 0;

// One pool per request, as APR wants its allocations scoped.
struct Pool {
  apr_pool_t* pool = nullptr;
  Pool() { apr_pool_create(&pool, nullptr); }
  ~Pool() {
    if (pool) apr_pool_destroy(pool);
  }
};

std::string Base64(apr_pool_t* pool, const unsigned char* data, int len) {
  std::vector<char> out(apr_base64_encode_len(len));
  int n = apr_base64_encode(out.data(), reinterpret_cast<const char*>(data), len);
  (void)pool;
  // A 20-byte SHA-1 value encodes to 28 characters and the call returns 29, so 28 are kept.
  return std::string(out.data(), n > 0 ? n - 1 : 0);  // the length counts the final zero
}

std::string Rfc822Now() {
  char date[APR_RFC822_DATE_LEN];
  apr_rfc822_date(date, apr_time_now());
  return date;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Key characters other than unreserved ones and '/' are percent-encoded in the URL.
std::string EncodeKey(const std::string& key) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the isalnum call and the table index valid above 127: a space (0x20)
  // becomes %20 and the byte 0xE4 becomes %E4.
  for (unsigned char c : key) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// libcurl hands over one header line per call. The status line has no colon and is skipped; a
// repeated name keeps its last value. Returning any other length than the one received would abort
// the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.pop_back();
    (*headers)[Lower(line.substr(0, colon))] = value;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string ElementText(mxml_node_t* tree, const char* name) {
  mxml_node_t* node = mxmlFindElement(tree, tree, name, nullptr, nullptr, MXML_DESCEND);
  if (!node) return "";
  const char* text = mxmlGetOpaque(node);
  return text ? text : "";
}

// Leaves both error fields empty when the body is empty or is not XML. The opaque mode keeps each
// text whole, spaces included, and the texts are copied before the tree that owns them is deleted.
void ParseError(const std::string& body, OssResult& result) {
  if (body.empty()) return;
  mxml_node_t* tree = mxmlLoadString(nullptr, body.c_str(), MXML_OPAQUE_CALLBACK);
  if (!tree) return;
  result.errorCode = ElementText(tree, "Code");
  result.errorMessage = ElementText(tree, "Message");
  mxmlDelete(tree);
}

// `query` must already be encoded, as it enters the URL unchanged. `body` may be null only for
// HEAD, since the other branch dereferences it.
OssResult Perform(const OssSettings& s, const std::string& verb, const std::string& key,
                  const std::string& query, const std::string* body,
                  const std::atomic<bool>* cancel) {
  OssResult result;
  Pool pool;
  const std::string contentType = body ? "application/octet-stream" : "";
  // The same string is signed and sent: reading the clock again for the header could give another
  // second and break the signature.
  const std::string date = Rfc822Now();
  // The signature takes the raw key and the URL the encoded one: "a b.log" in bucket "x" is signed
  // as "/x/a b.log" but requested as "/x/a%20b.log".
  const std::string resource = "/" + s.bucket + "/" + key + (query.empty() ? "" : "?" + query);
  const std::string auth = OssAuthorization(s, verb, "", contentType, date, resource);
  const std::string url = "https://" + s.endpoint + "/" + s.bucket + "/" + EncodeKey(key) +
                          (query.empty() ? "" : "?" + query);

  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!curl || !multi) {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    result.errorCode = "ClientError";
    return result;
  }
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Date: " + date).c_str());
  headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
  if (body) headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
  // An empty value removes the header libcurl may add by itself, so a large body is not held back
  // waiting for a "100 Continue".
  headers = curl_slist_append(headers, "Expect:");
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its time-outs, which matters when requests run on a
  // worker thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A cancel or time-out never waits for a name look-up the name server leaves unanswered.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  std::string bundle = platform::Setting("caBundle");
  if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
  if (verb == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so `body` must stay unchanged until the transfer ends.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_multi_add_handle(multi, curl);
  int running = 1;
  bool cancelled = false;
  while (running) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    // Tested before the cancel flag, so a transfer that has just finished counts as finished even
    // if a cancel arrives in the same round.
    if (!running) break;
    if (cancel && cancel->load()) {
      cancelled = true;
      break;
    }
    // Returns early on socket activity and after 50 ms at the latest, which bounds how long a
    // cancel goes unnoticed.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  // With the multi interface a transfer's own result arrives only as a message in this queue.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  if (cancelled) {
    result.errorCode = "Cancelled";
  } else if (code != CURLE_OK) {
    result.errorCode = "ClientError";
    result.errorMessage = curl_easy_strerror(code);
  } else {
    // An HTTP refusal such as 404 is still CURLE_OK, so the status decides here. A HEAD reply has
    // no body, which leaves its error fields empty.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.status < 200 || result.status > 299) ParseError(reply, result);
  }
  // The easy handle leaves the multi handle before either is freed, and the header list goes last
  // because the easy handle refers to it.
  curl_multi_remove_handle(multi, curl);
  curl_easy_cleanup(curl);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  if (cancelled || code != CURLE_OK) result.status = 0;
  return result;
}
}  // namespace

void OssInitialize() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (g_initCount++ == 0) {
    apr_initialize();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
}

void OssDeinitialize() {
  std::lock_guard<std::mutex> lock(g_initMutex);
  // The check for a positive count makes a surplus call do nothing.
  if (g_initCount > 0 && --g_initCount == 0) apr_terminate();
}

std::string OssAuthorization(const OssSettings& s, const std::string& verb,
                             const std::string& contentMd5, const std::string& contentType,
                             const std::string& date, const std::string& resource) {
  // Empty fields keep their line break: a HEAD signs "HEAD", two empty lines, the date and the
  // resource.
  const std::string text =
      verb + "\n" + contentMd5 + "\n" + contentType + "\n" + date + "\n" + resource;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), s.accessKeySecret.data(), static_cast<int>(s.accessKeySecret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return "OSS " + s.accessKeyId + ":" + Base64(nullptr, mac, static_cast<int>(len));
}

OssResult OssHeadObject(const OssSettings& s, const std::string& key,
                        const std::atomic<bool>* cancel) {
  return Perform(s, "HEAD", key, "", nullptr, cancel);
}

OssResult OssAppendObject(const OssSettings& s, const std::string& key, uint64_t position,
                          const std::string& body, const std::atomic<bool>* cancel) {
  // The position is part of the signed resource: 120 gives "append&position=120".
  return Perform(s, "POST", key, "append&position=" + std::to_string(position), &body, cancel);
}
