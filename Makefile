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

.PHONY: deps install test demo clean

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
	rm -rf $(LIB)
	rm -f src/*.o src/*.so src/*.dll
