#include "contexts/dataset/views.hpp"

namespace ostrel::dataset {

Json default_view() {
  return Json{{"filters", Json::array()},
              {"groupFieldId", nullptr},
              {"mode", "table"},
              {"page", 1u},
              {"pageSize", 10u},
              {"search", ""},
              {"selectedIds", Json::array()},
              {"sort", nullptr}};
}

Json default_column_settings(const Json& visibility) {
  Json layout = Json{{"visibility", visibility}};
  return Json{{"gallery", layout}, {"kanban", layout}, {"table", layout}};
}

}  // namespace ostrel::dataset
