// A consumer's own header of the same name must never be taken for ours.
#error "a consumer's platform/d2xx.h shadowed the installed Morlix header"
