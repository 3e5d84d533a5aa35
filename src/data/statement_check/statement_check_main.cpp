// eqir3-statement-check: the child process in which the server prepares the statements of
// update packages (data/statement_check.h).

#include "data/statement_check.h"

int main(int argc, char** argv) {
    return eqir::RunStatementCheckChild(argc, argv);
}
