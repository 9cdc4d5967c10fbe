// Metadata of a resource: the block list with a digest per block, the file
// size, the mime type and the file's digests, asked of the maker's metadata
// service, kept as side content "hp", applied to the block map and the
// download file; the re-cut of the block list to a peer's block size; the
// whole-file MD5.
//
// An answer is checked whole before any of it is used: its block count must
// fit the 16-bit block ids, every range must lie inside the file, be in
// order and not overlap, and no size may be negative. An answer that fails
// any check changes nothing.

#include <time.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/auth/clock_offset.h"
#include "http/auth/oauth_mac_token.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

using json = nlohmann::json;

constexpr const char* kDefaultHpServer = "hp.lirramusic.com";
constexpr size_t kMaxBlocks = 65536;

json parseBody(const std::string& text) {
  std::string_view body(text);
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
      static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF) {
    body.remove_prefix(3);
  }
  return json::parse(body, nullptr, false);
}

int64_t toInt64(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = v.get<double>();
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return -1;
  return static_cast<int64_t>(d);
}

// The block values of an answer before they are applied.
struct MetaBlock {
  std::string digest;
  std::optional<std::string> uri;
  std::optional<int64_t> size;
  std::optional<std::pair<int64_t, int64_t>> range;
};

std::string percentEncode(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string Resource::metaUrl() const {
  const std::string host = configTextOr("fs/hp_server", kDefaultHpServer);
  const std::string appid =
      configTextOr("fs/meta_replace_appid", kApp ? kApp->appId : std::string());
  const std::string tail = resid.size() <= 4 ? resid : resid.substr(resid.size() - 4);
  // The host is a setting; the path segments are percent-encoded so that
  // no value can add segments, a query or a fragment.
  return "https://" + host + "/" + percentEncode(appid) + "/" + percentEncode(tail) + "/" +
         percentEncode(resid) + ".hp";
}

void Resource::setHeadCount() {
  if (!master) return;
  const double ratio = configOr<double>("fs/headcount_ratio", 2.0);
  const int most = configOr<int>("fs/max_headcount", 10);
  const uint64_t threshold = blocksPerCharge ? blocksPerCharge : 1;
  const double want = static_cast<double>(blocks.size() / threshold + 1) * ratio;
  const double count = std::min(static_cast<double>(most), want);
  master->headCount = static_cast<uint8_t>(std::max(0.0, std::min(255.0, count)));
  RADO_DEBUG("[RADO]headcount:%u, ratio:%.3f, max:%d", static_cast<unsigned>(master->headCount),
             ratio, most);
}

void Resource::skipMeta() {
  const int64_t n = configOr<long long>("fs/ncharge_block", 0);
  blocksPerCharge = n >= 1 ? static_cast<uint64_t>(n) : 200;
  if (master) {
    master->mode = 3;
    setHeadCount();
  }
  metaReady = true;
  if (stat) {
    stat->mime = mime;
    stat->info.blockCount = blocks.size();
  }
  trigger("metadata");
}

void Resource::getMeta(const std::string& url, http::Request* request, const HeaderMap& headers) {
  if (stat && stat->sourceUrl.empty()) {
    std::string source = url.substr(0, url.find('?'));
    if (request && request->url) {
      for (const auto& [name, value] : request->query) {
        if (strcasecmp(name.c_str(), "Host") != 0) continue;
        const size_t slashes = source.find("//");
        if (slashes != std::string::npos) {
          const size_t end = source.find('/', slashes + 2);
          source = source.substr(0, slashes + 2) + value +
                   (end == std::string::npos ? std::string() : source.substr(end));
        }
        break;
      }
    }
    stat->sourceUrl = source;
  }
  if (metaRequest) {
    if (url.empty()) return;
    http::Request* old = std::exchange(metaRequest, nullptr);
    old->cancel();
    p2p::defer::del(old);
  }
  if (configOr<int>("fs/cacel_init_meta", 1) == 1 && url.empty()) {
    skipMeta();
    return;
  }
  if (metaFromServer) {
    trigger("metadata");
    return;
  }
  if (nowSeconds() - lastMetaRequest < configOr<double>("fs/meta_retry_time", 30.0)) {
    error(503, "request meta too often");
    return;
  }
  if (resid.empty()) RADO_WARN("params error");
  getMeta(metaUrl(), url, headers, false);
}

void Resource::getMeta(const std::string& metaUrlText, const std::string& url,
                       const HeaderMap& headers, bool force) {
  RADO_DEBUG("[RADO]meta request ,url:%s", metaUrlText.c_str());
  const bool cacheMeta = configOr<int>("fs/enable_cache_meta", 1) == 1;
  if (cacheMeta) {
    p2p::Buffer cached;
    if (loadContent("hp", cached) == 0 && cached.length() > 0) {
      RADO_DEBUG("[RADO]meta request cache complete, length:%zu", cached.length());
      if (handleMetaResp(cached.toString())) return;
    }
  }
  if (metaHolds_ > 0) {
    heldMeta_ = HeldMeta{metaUrlText, url, headers, force};
    return;
  }
  sendMetaRequest(metaUrlText, url, headers, force);
}

void Resource::releaseMetaRequests() {
  if (metaHolds_ > 0 && --metaHolds_ > 0) return;
  if (!heldMeta_) return;
  HeldMeta held = std::move(*heldMeta_);
  heldMeta_.reset();
  if (exited) return;
  sendMetaRequest(held.metaUrl, held.url, held.headers, held.force);
}

void Resource::sendMetaRequest(const std::string& metaUrlText, const std::string& url,
                               const HeaderMap& headers, bool force) {
  const bool cacheMeta = configOr<int>("fs/enable_cache_meta", 1) == 1;
  if (stat) ++stat->metaRequests;
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("[RADO]meta request could not be made, url:%s", metaUrlText.c_str());
    lastMetaRequest = nowSeconds();
    if (stat) ++stat->metaFailures;
    error(http::kErrConnectionClosed, "no stream for the metadata request");
    return;
  }
  metaRequest = req;
  req->method = http::kGet;
  req->setUrl(metaUrlText);
  if (kApp) {
    req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
    req->setHeader("X-Package", kApp->appName);
  }
  req->setHeader("Accept-Encoding", "gzip");
  req->response->timeout = timeval{10, 0};
  const double started = nowSeconds();
  req->response->on("success",
                    [this, req, cacheMeta](http::Response*) { metaSuccess(req, cacheMeta); });
  req->response->on("complete",
                    [this, req, metaUrlText, url, headers, force, started](http::Response*) {
                      metaComplete(req, metaUrlText, url, headers, force, started);
                    });
  if (req->execute() != 0) {
    RADO_WARN("[RADO]meta request did not start, url:%s", metaUrlText.c_str());
  }
}

void Resource::metaSuccess(http::Request* req, bool cacheMeta) {
  if (req != metaRequest) return;
  TaskStatModule::GetInstance()->AddTaskStatInfo(resid, "hpTimeOffset");
  http::Response* resp = req->response;
  for (http::Request* r = req; r; r = r->next) resp = r->response;
  const std::string body = resp->body.toString();
  if (resp->status != 200) return;
  if (cacheMeta) {
    p2p::Buffer copy;
    copy.add(body);
    saveContent("hp", copy);
  }
  handleMetaResp(body);
}

void Resource::metaComplete(http::Request* req, const std::string& metaUrlText,
                            const std::string& url, const HeaderMap& headers, bool force,
                            double started) {
  if (req != metaRequest) return;
  http::Response* resp = req->response;
  for (http::Request* r = req; r; r = r->next) resp = r->response;
  const int status = resp->status;
  const int err = resp->errorCode();
  const std::string errText = resp->errorText();
  const std::string* date = resp->header("Date");
  const std::string dateText = date ? *date : std::string();
  const double cost = nowSeconds() - started;
  RADO_DEBUG("[RADO]meta request complete, status:%d, err:%d, cost:%2f, url:%s", status, err, cost,
             metaUrlText.c_str());
  metaRequest = nullptr;
  p2p::defer::del(req);
  if (stat) stat->metaDurations.push_back(cost);
  if (metaFromServer) return;
  if (stat) ++stat->metaFailures;
  if ((status == 401 || status == 403) && !force && !dateText.empty()) {
    RADO_INFO("[RADO]meta request date error, remote:%s, local:%s, request again", dateText.c_str(),
              time::currentTime().c_str());
    struct tm tm {};
    const char* end = strptime(dateText.c_str(), "%A, %d %b %Y %T %Z", &tm);
    if (end) {
      const time_t remote = timegm(&tm);
      const auto local = static_cast<time_t>(nowMs() / 1000);
      p2p::time::delta = static_cast<int32_t>(remote - local);
    } else {
      RADO_WARN("[RADO]meta request date not understood:%s", dateText.c_str());
    }
    getMeta(metaUrlText, url, headers, true);
    return;
  }
  lastMetaRequest = nowSeconds();
  const int code = err != 0 ? err : status;
  std::string text = errText;
  if (text.empty() && err == 0 && status == 200) {
    text = "invalid meta response";
  }
  error(code, text);
}

bool Resource::handleMetaResp(const std::string& text) {
  const json root = parseBody(text);
  RADO_DEBUG("[RADO]meta data:%s", text.c_str());
  if (!root.is_object() || !root.contains("mime") || !root["mime"].is_string() ||
      !root.contains("file_size") || !root["file_size"].is_number() || !root.contains("blocks") ||
      !root["blocks"].is_array()) {
    RADO_ERROR("error meta response:%s", text.c_str());
    return false;
  }
  const int64_t size = toInt64(root["file_size"]);
  const json& list = root["blocks"];
  if (size < 0 || list.size() > kMaxBlocks) {
    RADO_ERROR("error meta response:%s", text.c_str());
    return false;
  }
  // Every check first; nothing is applied from an answer that fails one.
  std::vector<MetaBlock> parsed;
  parsed.reserve(list.size());
  int64_t lastEnd = -1;
  for (const json& e : list) {
    if (!e.is_object() || !e.contains("digest") || !e["digest"].is_string()) {
      RADO_WARN("must have digest");
      return false;
    }
    MetaBlock b;
    b.digest = e["digest"].get<std::string>();
    if (e.contains("uri") && e["uri"].is_string()) b.uri = e["uri"].get<std::string>();
    if (e.contains("size")) {
      if (!e["size"].is_number() || toInt64(e["size"]) < 0 || toInt64(e["size"]) > size) {
        RADO_WARN("error block size");
        return false;
      }
      b.size = toInt64(e["size"]);
    }
    if (e.contains("range") && e["range"].is_array()) {
      const json& r = e["range"];
      if (r.size() != 2 || !r[0].is_number() || !r[1].is_number()) {
        RADO_WARN("error range size");
        return false;
      }
      const int64_t start = toInt64(r[0]);
      const int64_t end = toInt64(r[1]);
      if (start < 0 || end < start || end >= size || start <= lastEnd) {
        RADO_WARN("error range [%lld, %lld] in a file of %lld bytes", static_cast<long long>(start),
                  static_cast<long long>(end), static_cast<long long>(size));
        return false;
      }
      lastEnd = end;
      b.range = std::make_pair(start, end);
    }
    parsed.push_back(std::move(b));
  }

  fileSize = fileSize2 = size;
  const int64_t n = configOr<long long>("fs/ncharge_block", 0);
  blocksPerCharge = n >= 1 ? static_cast<uint64_t>(n) : 100;
  if (master) master->mode = 3;
  mime = root["mime"].get<std::string>();
  fileHash = root.contains("file_hash") && root["file_hash"].is_string()
                 ? root["file_hash"].get<std::string>()
                 : std::string();
  if (root.contains("file_md5") && root["file_md5"].is_string()) {
    fileMD5 = root["file_md5"].get<std::string>();
  }
  for (size_t i = 0; i < parsed.size(); ++i) {
    const auto id = static_cast<uint16_t>(i);
    Block*& blk = blocks[id];
    if (!blk) blk = new Block;
    blk->id = id;
    blk->mime = mime;
    const MetaBlock& b = parsed[i];
    blk->digest = b.digest;
    if (b.uri) blk->uri = *b.uri;
    if (b.size) blk->size = *b.size;
    if (b.range) {
      blk->start = b.range->first;
      blk->end = b.range->second;
      blk->size = blk->end - blk->start + 1;
    }
    if (i >= 1 && !blk->uri.empty()) {
      Block* prev = blocks[static_cast<uint16_t>(i - 1)];
      if (prev && prev->uri != blk->uri) {
        blk->end = 0;
        prev->end = 0;
      }
    }
  }
  // Records beyond the answer's list (a list cut before) do not belong to
  // the file any more.
  for (auto it = blocks.begin(); it != blocks.end();) {
    if (it->first < parsed.size()) {
      ++it;
      continue;
    }
    if (master) master->del(it->first);
    delete it->second;
    it = blocks.erase(it);
  }
  // The bytes that came before the answer (an origin that answers faster
  // than the metadata service, often the whole file) had no block to count
  // in: the mesh holds exactly the blocks of the new layout whose bytes are
  // here, as after a load from disk.
  if (master) {
    for (const auto& [id, blk] : blocks) {
      if (hasCached(blk->start, blk->size)) {
        master->add(id);
      } else {
        master->del(id);
      }
    }
  }
  setHeadCount();
  metaFromServer = true;
  metaReady = true;
  if (stat) {
    stat->mime = mime;
    stat->info.blockCount = blocks.size();
  }
  if (!downloadFile) {
    trigger("metadata");
    return true;
  }
  int64_t blockSize = 0;
  if (!blocks.empty()) {
    blockSize = blocks.begin()->second->size;
    size_t i = 0;
    for (const auto& [id, blk] : blocks) {
      if (++i == blocks.size()) break;
      if (blk->size != blockSize) {
        blockSize = 0;
        break;
      }
    }
  }
  if (blockSize == 0 && !blocks.empty()) {
    // Lengths come from the block sizes, never from an end that the URI
    // rule set to 0.
    std::vector<std::pair<int64_t, int64_t>> list2;
    for (const auto& [id, blk] : blocks) list2.emplace_back(blk->start, blk->size);
    downloadFile->SetBlockRanges(list2);
  } else if (blockSize > 0) {
    downloadFile->SetBlockSize(blockSize);
  } else if (blockSize < 0) {
    RADO_ERROR("[HPFS]DownloadFile SetBlockSize 0 error.");
  }
  downloadFile->m_mime = mime;
  downloadFile->m_property.property().mime = mime;
  downloadFile->SetFileMD5(fileMD5);
  if (fileSize > 0) downloadFile->SetFileSize(fileSize);
  downloadFile->SyncFile();
  trigger("metadata");
  return true;
}

bool Resource::reClipBlocks(int64_t b) {
  if (!downloadFile) {
    RADO_WARN("[RADO]%p, reClipBlocks invalid downloadFile.", static_cast<void*>(this));
    return false;
  }
  if (b < 1 || b % 8192 != 0) {
    RADO_WARN("[RADO]%p, reClipBlocks invalid blockSize:%lld", static_cast<void*>(this),
              static_cast<long long>(b));
    return false;
  }
  if (blocks.empty()) {
    RADO_WARN("[RADO]%p, reClipBlocks blocks list empty.", static_cast<void*>(this));
    return false;
  }
  // A peer's block size never replaces the service's digests, and never
  // gives more blocks than the 16-bit ids can name.
  if (metaFromServer) {
    RADO_WARN("[RADO]%p, reClipBlocks refused: the blocks carry the service's digests.",
              static_cast<void*>(this));
    return false;
  }
  const int64_t count = (fileSize + b - 1) / b;
  if (fileSize < 1 || count > static_cast<int64_t>(kMaxBlocks)) {
    RADO_WARN("[RADO]%p, reClipBlocks refused: %lld blocks of %lld bytes.",
              static_cast<void*>(this), static_cast<long long>(count), static_cast<long long>(b));
    return false;
  }
  bool same = blocks.begin()->second->size == b;
  size_t i = 0;
  for (const auto& [id, blk] : blocks) {
    if (++i == blocks.size()) break;
    if (blk->size != b) same = false;
  }
  if (same) {
    RADO_DEBUG("[RADO]%p, reClipBlocks blkSize equal to resBlkSize :%lld", static_cast<void*>(this),
               static_cast<long long>(b));
    return false;
  }
  for (auto& [id, blk] : blocks) {
    if (master) master->del(id);
    delete blk;
  }
  blocks.clear();
  for (int64_t k = 0; k < count; ++k) {
    auto* blk = new Block;
    blk->id = static_cast<uint16_t>(k);
    blk->start = k * b;
    blk->end = std::min((k + 1) * b, fileSize) - 1;
    blk->size = blk->end - blk->start + 1;
    blocks[blk->id] = blk;
    if (master && hasCached(blk->start, blk->size)) master->add(blk->id);
  }
  downloadFile->SetBlockSize(b);
  downloadFile->SyncFile();
  return true;
}

void Resource::setFileMD5(const std::string& md5) {
  if (md5.empty()) {
    RADO_WARN("[RADO]%p, setFileMD5 empty md5.", static_cast<void*>(this));
    return;
  }
  if (md5 == fileMD5) {
    RADO_DEBUG("[RADO]%p, setFileMD5 equal md5.", static_cast<void*>(this));
    return;
  }
  fileMD5 = md5;
  if (downloadFile) downloadFile->SetFileMD5(md5);
}

void Resource::checkAndCalcFileMD5() {
  if (!fileMD5.empty() || !isAllDataWroteFile()) return;
  if (md5Opid != 0) {
    RADO_DEBUG("[RADO]%p, checkAndCalcFileMD5 calculating.", static_cast<void*>(this));
    return;
  }
  if (!downloadFile) {
    RADO_WARN("[RADO]%p, checkAndCalcFileMD5 invalid downloadFile.", static_cast<void*>(this));
    return;
  }
  uint64_t id = 0;
  if (downloadFile->AsyncCalcMD5Impl(
          id, this, &heavy::DownloadFile::AsyncCalcMD5Callback<Resource, &Resource::respCalcMD5>) !=
      0) {
    md5Opid = 0;
    return;
  }
  md5Opid = id;
}

void Resource::respCalcMD5(int code, const std::string& md5) {
  md5Opid = 0;
  if (code == 0 && !md5.empty()) {
    RADO_DEBUG("[RADO]resource respCalcMD5 success, fileMD5=[%s]", md5.c_str());
    fileMD5 = md5;
    if (downloadFile) downloadFile->SetFileMD5(md5);
    return;
  }
  RADO_ERROR("[RADO]resource respCalcMD5 error, errcode=[%d], errinfo=[%s]", code,
             downloadFile ? downloadFile->m_lastError.c_str() : "");
}

}  // namespace p2p::rado::cache
