# Baselines of json_bench: jsoncpp and RapidJSON (Debian packages), compared
# only when installed.
find_path(QK_JSONCPP_INCLUDE json/json.h PATH_SUFFIXES jsoncpp)
find_library(QK_JSONCPP_LIBRARY jsoncpp)
if(QK_JSONCPP_INCLUDE AND QK_JSONCPP_LIBRARY)
  target_include_directories(json_bench PRIVATE ${QK_JSONCPP_INCLUDE})
  target_link_libraries(json_bench PRIVATE ${QK_JSONCPP_LIBRARY})
  target_compile_definitions(json_bench PRIVATE QK_BENCH_JSONCPP=1)
endif()
find_path(QK_RAPIDJSON_INCLUDE rapidjson/document.h)
if(QK_RAPIDJSON_INCLUDE)
  target_include_directories(json_bench PRIVATE ${QK_RAPIDJSON_INCLUDE})
  target_compile_definitions(json_bench PRIVATE QK_BENCH_RAPIDJSON=1)
endif()
