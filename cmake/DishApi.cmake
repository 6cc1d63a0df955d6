# The satellite dish's API messages and gRPC stub, generated from net/starlink/dish_api.proto
# at build time (protoc and its gRPC plugin, Debian packages). Only the dish monitor's .cc
# files and the fake dish of the tests include the generated headers.
find_program(PROTOC_PROGRAM protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++ protobuf)

set(dish_api_proto ${CMAKE_CURRENT_SOURCE_DIR}/net/starlink/dish_api.proto)
set(dish_api_out ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(dish_api_sources
    ${dish_api_out}/net/starlink/dish_api.pb.cc ${dish_api_out}/net/starlink/dish_api.pb.h
    ${dish_api_out}/net/starlink/dish_api.grpc.pb.cc ${dish_api_out}/net/starlink/dish_api.grpc.pb.h)
add_custom_command(
  OUTPUT ${dish_api_sources}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${dish_api_out}
  COMMAND ${PROTOC_PROGRAM} --proto_path=${CMAKE_CURRENT_SOURCE_DIR} --cpp_out=${dish_api_out}
          --grpc_out=${dish_api_out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${dish_api_proto}
  DEPENDS ${dish_api_proto}
  COMMENT "Generating the dish API messages"
  VERBATIM)
add_library(brevanto_dish_api STATIC ${dish_api_sources})
target_include_directories(brevanto_dish_api SYSTEM PUBLIC ${dish_api_out})
target_link_libraries(brevanto_dish_api PUBLIC PkgConfig::GRPCPP)
# Generated code is not ours to warn about.
target_compile_options(brevanto_dish_api PRIVATE -w)
