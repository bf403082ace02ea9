# Build and test plumbing for the KELVO R package.
# Every R call sees the project-local library .Rlib first.

PKG     := KELVO
LIB     := $(CURDIR)/.Rlib
RENV    := R_LIBS=$(LIB)
# Reinstall only when something the package is built from has changed.
SOURCES := $(wildcard DESCRIPTION NAMESPACE) \
           $(shell find R src inst demo -type f \
                   ! -name '*.o' ! -name '*.so' ! -name '*.dll' 2>/dev/null)
STAMP   := $(LIB)/$(PKG)/DESCRIPTION

.PHONY: deps install test demo clean sanitize

deps:
	@bash tools/install-deps.sh

install: deps $(STAMP)

# --preclean: no stale objects from earlier builds; --clean: leave no objects in src/.
$(STAMP): $(SOURCES) | deps
	@mkdir -p $(LIB)
	$(RENV) R CMD INSTALL --preclean --clean --no-test-load --library=$(LIB) .
	@touch $@

test: install
	$(RENV) Rscript tools/run-tests.R

demo: install
	$(RENV) Rscript demo/boosting-demo.R

clean:
	rm -rf $(LIB) $(CURDIR)/.Rlib-sanitizers
	rm -f src/*.o src/*.so src/*.dll

# The test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc); R itself is not instrumented, so the runtime is preloaded.
SANLIB := $(CURDIR)/.Rlib-sanitizers
sanitize: deps
	@mkdir -p $(SANLIB)
	printf 'CXXFLAGS = -g -O1 -fsanitize=undefined,address -fno-omit-frame-pointer -fno-sanitize-recover=undefined\nLDFLAGS = -fsanitize=undefined,address\n' > $(SANLIB)/Makevars
	R_MAKEVARS_USER=$(SANLIB)/Makevars R CMD INSTALL --preclean --clean --no-test-load --library=$(SANLIB) .
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
	  R_LIBS=$(SANLIB) Rscript tools/run-tests.R
