# The checks of drv2h as its users take it, one shell function each, in
# the files of tests/package/checks/ by area; run.sh sources them all, and
# sets what they share:
#   source_dir     the source tree, also the current directory
#   release_build  the native release build that is being checked
#   work           the case's own directory, with a blank in its path
#   plain          another, without one, for the docs' commands
#   prefix         the release build installed, the case's own copy

# Succeeds when the command fails.  Unlike "!", which set -e passes over,
# its failure stops the check.
fails() {
	if "$@"; then
		return 1
	fi
}
