#pragma once

// The catalogue requester over the App's service client (HttpUtils and the
// BaseResult envelope), installed at start-up with
//   CatalogueService::setRequester(serviceClientCatalogueRequester());

#include "models/playlist/catalogue_request.h"

CatalogueRequester serviceClientCatalogueRequester();
