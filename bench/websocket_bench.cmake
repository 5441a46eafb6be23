# The peers of the WebSocket benchmark: websocketpp's echo server (built
# here) and the python echo server of the tests.
add_executable(websocketpp_echo_server ${CMAKE_CURRENT_SOURCE_DIR}/websocketpp_echo_server.cpp)
target_link_libraries(websocketpp_echo_server PRIVATE Threads::Threads)
set_target_properties(websocketpp_echo_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(websocket_bench websocketpp_echo_server)
target_compile_definitions(websocket_bench PRIVATE
  QK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QK_BENCH_DIR="${CMAKE_BINARY_DIR}/bench")
