#pragma once

// The recordings that several task kinds share, on top of
// p2p::rado::TaskStatModule: what a CDN request, a completed resource and
// an ended task leave in the resource's task record. Each does nothing
// while task statistics are off or the resource has no record.

#include <cstdint>
#include <string>

namespace p2p::rado::taskstat {

// Bytes from the CDN: "cdnSize" += bytes and the "firstByteTimeOffset".
void cdnChunk(const std::string& resid, int64_t bytes);
// A CDN request that delivered its range: "cdnSpeedCnt" += speed (bytes per
// second), "cdnBlks" += 1, "cdnUrl" (when url is not empty) and "cdnIP".
void cdnDelivered(const std::string& resid, int64_t speed, const std::string& url,
                  const std::string& ip);
// A failed CDN request: the tuple (URL host, address, code) in
// "cdn_error_info" and "isSuccess" 2. code: the HTTP stack's error code
// when above 0, else the HTTP status.
void cdnFailed(const std::string& resid, const std::string& url, const std::string& ip,
               int errorCode, int status);
// The same with a code text of the caller's ("209229": the CDN answered
// fewer bytes than asked for).
void cdnFailed(const std::string& resid, const std::string& url, const std::string& ip,
               const std::string& code);
// The resource completed: "isSuccess" 1 and the "successTimeOffset".
void completed(const std::string& resid);
// A task on the resource ended: "size" = the resource's size, then the
// record's end time.
void ended(const std::string& resid, int64_t size);

}  // namespace p2p::rado::taskstat
