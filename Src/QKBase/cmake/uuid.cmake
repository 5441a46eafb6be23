# GUIDs come from libuuid's generator.
target_link_libraries(QKBase PRIVATE uuid)
