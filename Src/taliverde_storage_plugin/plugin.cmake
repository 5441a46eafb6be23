# The storage plug-in: every source in src/ and src/upload/ (the S3 client in
# src/s3/ is its own library, see CMakeLists.txt). The same objects build the
# shared plug-in and a static library that class tests link.
set(STORAGE_PLUGIN_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB STORAGE_PLUGIN_SOURCES CONFIGURE_DEPENDS
  ${STORAGE_PLUGIN_DIR}/src/*.cpp
  ${STORAGE_PLUGIN_DIR}/src/upload/*.cpp)

if(STORAGE_PLUGIN_SOURCES)
  find_package(SQLite3 REQUIRED)
  add_library(taliverde_storage_objects OBJECT ${STORAGE_PLUGIN_SOURCES})
  set_target_properties(taliverde_storage_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(taliverde_storage_objects PUBLIC
    ${STORAGE_PLUGIN_DIR}/src
    ${STORAGE_PLUGIN_DIR}/src/upload)
  target_link_libraries(taliverde_storage_objects PUBLIC
    QKBase SQLite::SQLite3 $<TARGET_NAME_IF_EXISTS:taliverde_s3client>)

  add_library(taliverde_storage_core STATIC $<TARGET_OBJECTS:taliverde_storage_objects>)
  target_link_libraries(taliverde_storage_core PUBLIC taliverde_storage_objects)

  add_library(taliverde_storage_plugin SHARED $<TARGET_OBJECTS:taliverde_storage_objects>)
  target_link_libraries(taliverde_storage_plugin PRIVATE taliverde_storage_objects)
  target_link_options(taliverde_storage_plugin PRIVATE -Wl,--exclude-libs,ALL
    -Wl,--version-script=${STORAGE_PLUGIN_DIR}/exports.map)
  set_target_properties(taliverde_storage_plugin PROPERTIES
    LINK_DEPENDS ${STORAGE_PLUGIN_DIR}/exports.map)
endif()
