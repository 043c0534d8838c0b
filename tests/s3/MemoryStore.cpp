#include "tests/s3/MemoryStore.h"

#include <fmt/format.h>

#include <algorithm>

#include "remote/URLEncoding.h"
#include "remote/s3/S3Digest.h"

namespace ombra {
namespace {

constexpr const char* kStoreBucket = "test";
constexpr const char* kDate = "Last-Modified: Wed, 12 Oct 2009 17:50:30 GMT\r\n";

HTTPReply document(const std::string& text) {
  return httpReply(200, text, "Content-Type: application/xml\r\n");
}

// What stands between the tags, for each of that name.
std::vector<std::string> textsOf(const std::string& text, const std::string& name) {
  std::vector<std::string> texts;
  const std::string open = "<" + name + ">";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const size_t begin = at + open.size();
    texts.push_back(text.substr(begin, text.find("</" + name + ">", begin) - begin));
  }
  return texts;
}

// "bytes=10-" and "bytes=10-19" of so many; the end behind the last byte.
std::pair<size_t, size_t> rangeOf(const std::string& text, size_t length) {
  const size_t equals = text.find('=');
  const size_t dash = text.find('-');
  const size_t begin = std::stoull(text.substr(equals + 1, dash - equals - 1));
  const std::string last = text.substr(dash + 1);
  return {begin, last.empty() ? length : std::min<size_t>(std::stoull(last) + 1, length)};
}

}  // namespace

struct MemoryStore::Call {
  const HTTPSeen& seen;
  std::string bucket;
  std::string key;
  std::map<std::string, std::string> query;

  explicit Call(const HTTPSeen& request) : seen(request) {
    const size_t question = std::min(request.target.find('?'), request.target.size());
    const std::string path = percentDecoded(request.target.substr(1, question - 1));
    const size_t slash = std::min(path.find('/'), path.size());
    bucket = path.substr(0, slash);
    key = slash < path.size() ? path.substr(slash + 1) : "";
    std::string rest = question < request.target.size() ? request.target.substr(question + 1) : "";
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('&'), rest.size());
      const std::string pair = rest.substr(0, end);
      rest.erase(0, std::min(end + 1, rest.size()));
      const size_t equals = std::min(pair.find('='), pair.size());
      query[percentDecoded(pair.substr(0, equals))] =
          equals < pair.size() ? percentDecoded(pair.substr(equals + 1)) : "";
    }
  }

  bool has(const std::string& name) const { return query.count(name) != 0; }
  std::string value(const std::string& name) const { return has(name) ? query.at(name) : ""; }
};

HTTPReply s3RefusalReply(int status, const std::string& code, const std::string& message,
                         const std::string& headers) {
  return httpReply(status,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" +
                       message + "</Message></Error>",
                   headers);
}

MemoryStore::MemoryStore()
    : iServer(std::make_unique<HTTPServer>([this](const HTTPSeen& seen) { return answer(seen); })) {}

std::shared_ptr<KCCredentials> MemoryStore::credentials() const {
  auto credentials = std::make_shared<KCCredentials>();
  credentials->setProtocol(kProtocolS3);
  credentials->setUsername("AKIAIOSFODNN7EXAMPLE");
  credentials->setPassword("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
  credentials->setInitialPath(std::string("/") + kStoreBucket);
  credentials->setOption("endpoint", iServer->url(""));
  return credentials;
}

void MemoryStore::put(const std::string& key, const std::string& content) {
  MutexLock lock(iLock);
  iObjects[key] = {content, newTag(content), {}};
}

std::optional<MemoryStore::Object> MemoryStore::object(const std::string& key) const {
  MutexLock lock(iLock);
  const auto found = iObjects.find(key);
  if (found == iObjects.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> MemoryStore::content(const std::string& key) const {
  const std::optional<Object> found = object(key);
  return found ? std::optional(found->content) : std::nullopt;
}

std::vector<std::string> MemoryStore::keys() const {
  MutexLock lock(iLock);
  std::vector<std::string> keys;
  for (const auto& [key, object] : iObjects) keys.push_back(key);
  return keys;
}

void MemoryStore::remove(const std::string& key) {
  MutexLock lock(iLock);
  iObjects.erase(key);
}

size_t MemoryStore::unfinishedUploads() const {
  MutexLock lock(iLock);
  return iUploads.size();
}

void MemoryStore::setIntercept(Intercept intercept) {
  MutexLock lock(iLock);
  iIntercept = std::move(intercept);
}

std::vector<std::string> MemoryStore::asked() {
  const std::vector<std::string> lines = iServer->lines();
  MutexLock lock(iLock);
  std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(iAsked), lines.end());
  iAsked = lines.size();
  return fresh;
}

std::string MemoryStore::newTag(const std::string& content) {
  return "\"" + s3SHA256(content).substr(0, 32) + "\"";
}

HTTPReply MemoryStore::answer(const HTTPSeen& seen) {
  Intercept intercept;
  {
    MutexLock lock(iLock);
    intercept = iIntercept;
  }
  if (intercept) {
    if (std::optional<HTTPReply> reply = intercept(seen)) return *reply;
  }
  return perform(seen);
}

HTTPReply MemoryStore::perform(const HTTPSeen& seen) {
  const std::string hash = seen.header("x-amz-content-sha256");
  if (!hash.empty() && hash != kSignatureV4Unsigned && hash != s3SHA256(seen.body))
    return s3RefusalReply(400, "XAmzContentSHA256Mismatch");
  const Call call(seen);
  MutexLock lock(iLock);
  if (call.bucket.empty())
    return document(std::string("<ListAllMyBucketsResult><Buckets><Bucket><Name>") + kStoreBucket +
                    "</Name><CreationDate>2020-01-02T03:04:05.000Z</CreationDate></Bucket></Buckets>"
                    "</ListAllMyBucketsResult>");
  if (call.bucket != kStoreBucket) return s3RefusalReply(404, "NoSuchBucket");
  if (call.key.empty()) return answerBucket(call);
  if (call.has("uploads") || call.has("uploadId")) return answerUpload(call);
  if (seen.method == "PUT") return store(call);
  if (seen.method == "DELETE") {
    iObjects.erase(call.key);
    return httpReply(204);
  }
  return give(call);
}

HTTPReply MemoryStore::answerBucket(const Call& call) {
  if (call.seen.method == "HEAD") return httpReply(200);
  if (call.seen.method == "POST" && call.has("delete")) return removeMany(call);
  if (call.seen.method == "GET" && call.value("list-type") == "2") return list(call);
  return s3RefusalReply(405, "MethodNotAllowed");
}

HTTPReply MemoryStore::list(const Call& call) {
  const std::string prefix = call.value("prefix");
  const bool isFlat = call.value("delimiter").empty();
  const std::string after = call.value("continuation-token");
  const size_t most =
      call.has("max-keys") ? std::min<size_t>(std::stoull(call.value("max-keys")), iPageSize) : iPageSize;
  std::string items;
  std::string last;
  size_t count = 0;
  bool isTruncated = false;
  for (auto object = iObjects.lower_bound(prefix);
       object != iObjects.end() && object->first.starts_with(prefix);) {
    const size_t slash = object->first.find('/', prefix.size());
    const bool isCommon = !isFlat && slash != std::string::npos;
    const std::string name = isCommon ? object->first.substr(0, slash + 1) : object->first;
    const std::string tag = name;
    ++object;
    while (isCommon && object != iObjects.end() && object->first.starts_with(name)) ++object;
    if (!after.empty() && name <= after) continue;
    if (count == most) {
      isTruncated = true;
      break;
    }
    ++count;
    last = name;
    items += isCommon
                 ? fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", percentEncoded(name))
                 : fmt::format(
                       "<Contents><Key>{}</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
                       "<Size>{}</Size></Contents>",
                       percentEncoded(name), iObjects[name].content.size());
  }
  return document(fmt::format(
      "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>{}</IsTruncated>{}{}"
      "</ListBucketResult>",
      isTruncated, isTruncated ? "<NextContinuationToken>" + last + "</NextContinuationToken>" : "", items));
}

HTTPReply MemoryStore::removeMany(const Call& call) {
  if (call.seen.header("content-md5") != s3MD5(call.seen.body)) return s3RefusalReply(400, "BadDigest");
  for (std::string key : textsOf(call.seen.body, "Key")) {
    const size_t amp = key.find("&amp;");
    if (amp != std::string::npos) key.replace(amp, 5, "&");
    iObjects.erase(key);
  }
  return document("<DeleteResult></DeleteResult>");
}

std::optional<std::string> MemoryStore::copySource(const Call& call) const {
  const std::string source = percentDecoded(call.seen.header("x-amz-copy-source"));
  const std::string start = std::string("/") + kStoreBucket + "/";
  const auto found = source.starts_with(start) ? iObjects.find(source.substr(start.size())) : iObjects.end();
  if (found == iObjects.end()) return std::nullopt;
  const std::string range = call.seen.header("x-amz-copy-source-range");
  if (range.empty()) return found->second.content;
  const auto [begin, end] = rangeOf(range, found->second.content.size());
  return found->second.content.substr(begin, end - begin);
}

HTTPReply MemoryStore::answerUpload(const Call& call) {
  if (call.seen.method == "POST" && call.has("uploads")) {
    const std::string id = "upload+" + std::to_string(++iUploadCount);
    iUploads[id] = {call.key,
                    {{"content-type", call.seen.header("content-type")},
                     {"x-amz-meta-mine", call.seen.header("x-amz-meta-mine")}},
                    {}};
    return document("<InitiateMultipartUploadResult><UploadId>" + id +
                    "</UploadId></InitiateMultipartUploadResult>");
  }
  const auto upload = iUploads.find(call.value("uploadId"));
  if (upload == iUploads.end()) return s3RefusalReply(404, "NoSuchUpload");
  if (call.seen.method == "POST") return complete(call);
  if (call.seen.method == "DELETE") {
    iUploads.erase(upload);
    return httpReply(204);
  }
  std::string& part = upload->second.parts[std::stoi(call.value("partNumber"))];
  if (call.seen.header("x-amz-copy-source").empty()) {
    part = call.seen.body;
    return httpReply(200, "", "ETag: " + newTag(part) + "\r\n");
  }
  const std::optional<std::string> source = copySource(call);
  if (!source) return s3RefusalReply(404, "NoSuchKey");
  part = *source;
  return document("<CopyPartResult><ETag>" + newTag(part) + "</ETag></CopyPartResult>");
}

HTTPReply MemoryStore::complete(const Call& call) {
  const Upload& upload = iUploads[call.value("uploadId")];
  std::string content;
  std::vector<std::string> tags;
  int number = 0;
  for (const std::string& told : textsOf(call.seen.body, "PartNumber")) {
    if (std::stoi(told) != ++number || upload.parts.count(number) == 0)
      return s3RefusalReply(400, "InvalidPart");
    content += upload.parts.at(number);
    tags.push_back(newTag(upload.parts.at(number)));
  }
  iObjects[upload.key] = {content, s3TagOfParts(tags).value(), upload.headers};
  iUploads.erase(call.value("uploadId"));
  return document("<CompleteMultipartUploadResult></CompleteMultipartUploadResult>");
}

HTTPReply MemoryStore::store(const Call& call) {
  if (call.seen.header("x-amz-copy-source").empty()) {
    iObjects[call.key] = {
        call.seen.body, newTag(call.seen.body), {{"content-type", call.seen.header("content-type")}}};
    return httpReply(200, "", "ETag: " + newTag(call.seen.body) + "\r\n");
  }
  const std::optional<std::string> source = copySource(call);
  if (!source) return s3RefusalReply(404, "NoSuchKey");
  iObjects[call.key] = {*source, newTag(*source), {}};
  // As some servers do, the tag without its quotes.
  return document("<CopyObjectResult><ETag>plain</ETag></CopyObjectResult>");
}

HTTPReply MemoryStore::give(const Call& call) {
  const auto found = iObjects.find(call.key);
  const bool isHead = call.seen.method == "HEAD";
  if (found == iObjects.end()) return isHead ? httpReply(404) : s3RefusalReply(404, "NoSuchKey");
  const Object& object = found->second;
  std::string headers = "ETag: " + object.tag + "\r\n" + kDate;
  for (const auto& [name, value] : object.headers) {
    if (!value.empty()) headers += name + ": " + value + "\r\n";
  }
  if (isHead) {
    HTTPReply reply;
    reply.bytes =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n{}\r\n", object.content.size(), headers);
    return reply;
  }
  const std::string match = call.seen.header("if-match");
  if (!match.empty() && match != object.tag) return s3RefusalReply(412, "PreconditionFailed");
  const std::string range = call.seen.header("range");
  if (range.empty()) return httpReply(200, object.content, headers);
  const auto [begin, end] = rangeOf(range, object.content.size());
  if (begin >= object.content.size()) return s3RefusalReply(416, "InvalidRange");
  headers += fmt::format("Content-Range: bytes {}-{}/{}\r\n", begin, end - 1, object.content.size());
  return httpReply(206, object.content.substr(begin, end - begin), headers);
}

MemorySession::MemorySession(S3Limits limits, std::function<void(KCCredentials&)> adjust)
    : iLimits(limits), iCredentials(iStore.credentials()) {
  if (adjust) adjust(*iCredentials);
  iSession = makeSession();
  NSErrorRef error;
  if (!iSession->logIn(&error)) throw KCException("no login: " + error->description());
  // The listing that came with the login is of now, not of what a test puts there.
  std::vector<RemoteEntry> entries;
  (void)iSession->list(iCredentials->initialPath().value_or("/"), &entries, &error);
  (void)iStore.asked();
}

std::unique_ptr<S3Session> MemorySession::makeSession(std::shared_ptr<S3Knowledge> knowledge) const {
  SessionEnvironment environment;
  environment.credentials = iCredentials;
  environment.transcript = iTranscript;
  environment.isWorthyTrust = [](const std::string&) { return true; };
  return std::make_unique<S3Session>(environment, S3Endpoint::fromCredentials(*iCredentials),
                                     std::move(knowledge), iLimits);
}

}  // namespace ombra
