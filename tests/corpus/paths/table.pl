{ answer => 42 };
