/*
 * Meshload's C API: start and stop the engine, build loopback URLs, and
 * hand the engine its host's commands.
 *
 * Texts are zero-terminated UTF-8. The library copies what it is given; the
 * caller keeps its buffers. A result written into caller memory is a bounded
 * copy: at most len - 1 characters and a terminating zero; a capacity below 1
 * writes nothing. "Count" results are the characters written, without the
 * zero.
 *
 * Threads: every function may be called from any thread of the host, but
 * never from a callback that the library runs on its engine thread (the
 * init-done and network-state callbacks): the command functions wait for that
 * thread. ZO2D_init*, ZO2D_destroy and ZO2D_resume must not run concurrently
 * with each other.
 *
 * Results: the init family answers 1 when the engine runs and 0 otherwise.
 * Command functions answer 0 when the command was handed to the engine, -1
 * when no engine runs (or the engine refused the command because it is
 * stopping) and -2 for a bad argument or an unknown resource.
 *
 * Loopback URLs are empty while no engine runs or while its listener has no
 * port: the caller then uses the origin URL directly.
 */
#ifndef MESHLOAD_ZO2D_H
#define MESHLOAD_ZO2D_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ZO2DInitCallback)(int32_t running);
typedef void (*ZO2DNetStateCallback)(int32_t kind, int32_t active);
typedef void (*ZO2DLogSink)(const char* text);
/* Sends one serialised HTTP request through the host; a negative answer means
 * that it could not be sent. */
typedef int32_t (*ZO2DRelaySend)(const char* data, int32_t length, const char* args);

/* --- start and stop ------------------------------------------------------ */

/* The engine directory serves as files and cache directory. appId, appKey and
 * packageName must not be null; other null texts count as empty. Blocks until
 * the engine listens, unless an init-done callback was given to
 * ZO2D_init3/ZO2D_init4. */
int32_t ZO2D_init(const char* appId, const char* appKey, const char* packageName,
                  const char* engineDir, const char* hostUid, const char* appVersion,
                  const char* osVersion, const char* factory, const char* model,
                  const char* uniqueId);
/* Separate files and cache directories; appVersion must not be null either. */
int32_t ZO2D_init2(const char* appId, const char* appKey, const char* packageName,
                   const char* filesDir, const char* cacheDir, const char* hostUid,
                   const char* appVersion, const char* osVersion, const char* factory,
                   const char* model, const char* uniqueId);
/* Stores the upload switch, run mode, network type and the init-done callback
 * (called with 1 on the engine thread when a start has finished, with 0 when
 * an engine has stopped; with a callback the call returns at once), then
 * behaves as ZO2D_init. */
int32_t ZO2D_init3(const char* appId, const char* appKey, const char* packageName,
                   const char* engineDir, const char* hostUid, const char* appVersion,
                   const char* osVersion, const char* factory, const char* model,
                   const char* uniqueId, int32_t upload, int32_t runMode, int32_t netType,
                   ZO2DInitCallback initCallback);
/* Also stores the network-state callback, then behaves as ZO2D_init3. */
int32_t ZO2D_init4(const char* appId, const char* appKey, const char* packageName,
                   const char* engineDir, const char* hostUid, const char* appVersion,
                   const char* osVersion, const char* factory, const char* model,
                   const char* uniqueId, int32_t upload, int32_t runMode, int32_t netType,
                   ZO2DInitCallback initCallback, ZO2DNetStateCallback netStateCallback);
/* Sends the last flow report, stops the engine and waits for its thread. */
void ZO2D_destroy(void);
/* Probes the loopback port: 0 it answers, 1 the engine was restarted (on the
 * same port when that is free), -1 no engine or the restart failed. */
int32_t ZO2D_resume(void);
/* Installs the log sinks (a null sink silences its level) and enables the
 * library's modules at every level. */
void DI2V_araDidezi(ZO2DLogSink debugSink, ZO2DLogSink infoSink, ZO2DLogSink traceSink,
                    ZO2DLogSink warnSink, ZO2DLogSink errorSink);
/* The library version; count. */
int32_t ZO2D_version(char* buf, int32_t len);

/* --- loopback URLs ------------------------------------------------------- */

/* "http://127.0.0.1:<port>", or empty while no port is bound; count. */
int32_t ZO2D_host(char* buf, int32_t len);
/* The loopback URL of an origin URL for each service; resId null or empty:
 * derived from the origin URL's path. */
void ZO2D_getLocalDownloadUrl(const char* url, const char* resId, char* buf, int32_t len);
void ZO2D_getLocalVodUrl(const char* url, const char* resId, char* buf, int32_t len);
void ZO2D_getLocalHlsVodUrl(const char* url, const char* resId, char* buf, int32_t len);
void ZO2D_getLocalHaystackUrl(const char* url, const char* resId, char* buf, int32_t len);
/* The statistics URL of a resource. */
void ZO2D_getLocalStatUrl(const char* url, const char* resId, char* buf, int32_t len);

/* --- engine commands ----------------------------------------------------- */

void ZO2D_updateUid(const char* uid);
void ZO2D_updateFeature(bool upload, uint32_t runMode, uint32_t netType);
void ZO2D_updateVodInfo(const char* url, const char* resId, int32_t playState, int32_t playPos,
                        int32_t bufferPos, int32_t duration, int32_t bitrate, int32_t headSize);
void ZO2D_updateVodInfo2(const char* url, const char* resId, int32_t playState, int32_t playPosSize,
                         int32_t needBufferSize);
void ZO2D_updateVodControl(const char* url, const char* resId, bool enableBufferSizeLimit,
                           bool enableSendDataLimit);
int32_t ZO2D_preloadPlay(const char* url, const char* resId);
void ZO2D_setNXSDKPath(const char* nxAppId, const char* nxAppKey, const char* nxLibPath,
                       const char* nxUserPath);
void ZO2D_setOrbPcdnPath(const char* path);
/* Runs the cache's space check again after a storage limit changed. */
void ZO2D_updateStorage(void);
int32_t ZO2D_pauseTask(uint64_t taskId);
int32_t ZO2D_resumeTask(uint64_t taskId);
/* Removes one resource from the cache (not while it downloads). */
int32_t ZO2D_clearCache(const char* resId);
/* Bytes cached under the tag (null, "" or "default": every tag). */
uint64_t ZO2D_getCacheSize(const char* cacheTag);
int32_t ZO2D_clearAllCache(const char* cacheTag);
bool ZO2D_mergeExternalCache(const char* cacheTag, const char* path);
/* The cache's root folder; false when no engine runs or the query failed. */
bool ZO2D_getCachePath(char* buffer, int32_t length);
bool ZO2D_loadExternalCache(const char* path);
void ZO2D_updateResParam(const char* resId, const char* resParam);
/* Marks a resource as used now (eviction order). */
void ZO2D_updateResAccess(const char* resId);
/* The JSON list of every cached resource: 0 written, -1 no engine or the
 * list does not fit (the buffer is left as it was), -2 bad argument. */
int32_t ZO2D_getAllResInfo(char* buffer, uint64_t length);
/* The host's relay send function (null switches the relay off). */
void RI2Z_uvuZEDEderezeVuzive(ZO2DRelaySend send);
/* The host's answer to a relayed request; args holds its "traceId". */
void DO2R_adUDAVizevavEvadaviv(const char* data, int32_t length, const char* args);

#ifdef __cplusplus
}
#endif

#endif /* MESHLOAD_ZO2D_H */
