#pragma once

// A CatalogueRequester for tests: plain HTTP GETs to the music service fake
// on loopback, with the query keys and headers the fake expects of the
// service client. Signed requests are not supported (the service client
// signs); the fake answers them with code 403.

#include <QString>

#include "models/playlist/catalogue_request.h"

CatalogueRequester fakeServiceRequester(const QString& baseUrl);
