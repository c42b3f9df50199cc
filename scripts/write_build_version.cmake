# Run at every build (cmake -P): writes the version header anew only when the
# version changed, so that a build without a new commit recompiles nothing.
#   -DSOURCE_DIR=<tree> -DOUTPUT=<header> -DTEMPLATE=<header.in>
execute_process(COMMAND ${SOURCE_DIR}/scripts/version.sh
  OUTPUT_VARIABLE VANTREL_BUILD_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE versionFailed)
if(versionFailed OR VANTREL_BUILD_VERSION STREQUAL "")
  set(VANTREL_BUILD_VERSION "0~unknown")
endif()
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
  OUTPUT_VARIABLE VANTREL_BUILD_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE revisionFailed)
if(revisionFailed OR VANTREL_BUILD_REVISION STREQUAL "")
  set(VANTREL_BUILD_REVISION "unknown")
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
