#pragma once

// Reading the success of a music-service answer the way each endpoint of the
// play road does. They differ on purpose: the right check wants "code" as the
// text "200", the song information and the preview the number 200; each also
// takes "msg" "success" as success.

#include <QString>

#include "utils/json_reader.h"

namespace service_answer {

using Json = JsonReader::Json;

// "code" is a JSON number equal to 200.
bool codeIsNumber200(const Json& body);
// "code" is the JSON text "200".
bool codeIsText200(const Json& body);
// "msg" is the JSON text "success".
bool msgIsSuccess(const Json& body);
// "code" and "msg" as log lines show them: text as is, other values in JSON
// form, absent as "null".
QString codeText(const Json& body);
QString msgText(const Json& body);

}  // namespace service_answer
