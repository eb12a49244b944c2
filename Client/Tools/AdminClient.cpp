/*
 * Performs one HTTP GET with a libcurl easy handle and collects the body in the Answer through a
 * write callback. When the transfer fails, the Answer carries an error line, an empty body and a
 * status of 0. Otherwise the status is the response code, whatever its value, and the caller
 * judges it.
 */
#include "AdminClient.h"

#include <curl/curl.h>

#include <memory>

namespace quorvel::halvoren::tools {
namespace {

// Returning the full size tells libcurl that everything was taken; any smaller value makes libcurl
// abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

}  // namespace

AdminClient::Answer AdminClient::Get(const std::string& host, uint16_t port,
                                     const std::string& path, uint32_t timeoutMs) {
  Answer answer;
  // A function-local static, so the global init runs once and thread-safely; if it fails, every
  // later Get reports that no client could be started.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(
      global == CURLE_OK ? curl_easy_init() : nullptr, &curl_easy_cleanup);
  if (!curl) {
    answer.error = "cannot start an HTTP client";
    return answer;
  }
  const std::string url = "http://" + host + ":" + std::to_string(port) + path;
  // libcurl writes its detailed error text here during the perform, so the buffer must outlive
  // that call.
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // Allows only plain HTTP, including for any redirect.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl's timeouts from using signals, which is required in programs with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // Skips any proxy set in the environment, so the request goes straight to the host.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) {
    answer.error = "cannot read " + url + ": " +
                   (message[0] != '\0' ? std::string(message) : curl_easy_strerror(result)) +
                   " (is the service running, with its administration port on?)";
    // Drops any partial body received before the failure.
    answer.body.clear();
    return answer;
  }
  // Set for any response code, including errors; a caller that needs 200 must check for it.
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace quorvel::halvoren::tools
