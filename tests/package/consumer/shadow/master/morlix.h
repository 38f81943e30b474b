// A consumer's own header of the same name must never be taken for ours.
#error "a consumer's master/morlix.h shadowed the installed Morlix header"
