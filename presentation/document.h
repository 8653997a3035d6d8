// The data document: the unit's named signals as one JSON object, built from the register image.
#ifndef PRESENTATION_DOCUMENT_H_
#define PRESENTATION_DOCUMENT_H_

#include <json/value.h>

#include "common/morla_data.h"

namespace morla {

// Sets every member of the document from `image` (analog and status rows, alarms twice,
// "AlertArray", "更新时间"). Members are assigned in place; none is removed.
void BuildDocument(const MORLA_Data_t& image, Json::Value& document);

}  // namespace morla

#endif  // PRESENTATION_DOCUMENT_H_
