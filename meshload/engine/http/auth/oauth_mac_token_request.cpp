// The token as a request's signer (Request::signer).

#include "http/auth/oauth_mac_token.h"
#include "http/request.h"

namespace p2p::http::auth {

void OAuthMacToken::operator()(p2p::http::Request* request) {
  if (!request) return;
  refresh();
  SignedParts parts;
  parts.method = methodName(request->method);
  parts.body = request->body.toString();
  parts.headers = &request->headers;
  parts.url = request->url;
  request->setHeader("Authorization", authorization(parts));
}

}  // namespace p2p::http::auth
