# ctest wiring of the S3 client tests that need more than a test binary.
#
# include(s3.cmake) from tests/cpp/CMakeLists.txt after the per-file loop, which builds
# test_s3_client and sigv4_tool.
#
# test_s3_client needs a live S3 endpoint. The loop's gtest_discover_tests registers its cases
# without one, where they skip; the test added here runs the whole binary under
# tests/s3_server.py, which starts moto on a free loopback port, creates the buckets and passes
# NIMBROOK_S3_ENDPOINT (and the bucket names) to it. Status 77 (moto or boto3 missing) is a skip.
#
# tests/python/test_sigv4.py (botocore comparison through sigv4_tool) runs with the pytest
# suite, which sets NIMBROOK_TOOLS_DIR.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "python3 not found: the moto and botocore S3 tests are not registered")
  return()
endif()

if(TARGET test_s3_client)
  add_test(NAME s3_client_moto
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/s3_server.py
                   -- $<TARGET_FILE:test_s3_client>)
  set_tests_properties(s3_client_moto PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS s3)
endif()
