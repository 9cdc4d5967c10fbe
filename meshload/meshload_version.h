#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Version text of the library, for the host's about page and the reports.
const char* meshload_version(void);

#ifdef __cplusplus
}
#endif
