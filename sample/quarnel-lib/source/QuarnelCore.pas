unit QuarnelCore;

interface

implementation

end.
