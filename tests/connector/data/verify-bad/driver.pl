# never run: the check refuses a script driver without PERL_SERVER
