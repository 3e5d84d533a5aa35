// Every statement the program's screens and jobs run must prepare against the schema; a
// missing table or column shows up here first. Where the callers put a number or a list into
// the text, a sample value stands in for it.

#include "data/database_setup.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// Each entry is one statement built from adjacent string literals, which the compiler joins with
// nothing between them. The blank at the end or start of each piece keeps words apart, and a
// missing comma between two entries would glue two statements into one text. Named parameters such
// as :FormID stay unbound, because the test only prepares them. In the escape clause, '\\' reaches
// the database as a single backslash.
const char* const Statements[] = {
    // connection, switches, locks, generators
    "SELECT GEN_ID(GEN_PATAPPL,1) FROM rdb$database",
    "UPDATE EUSERS SET UDISABLED = '0' WHERE UID = 0 ",
    "UPDATE EUSERS SET UADMIN = '1' WHERE UID = 0 ",
    "SELECT UDISABLED FROM EUSERS WHERE UID = 0 ",
    "SELECT UADMIN FROM EUSERS WHERE UID = 0 ",
    "EXECUTE PROCEDURE PROC_SETLOCKINFO( :ID, :NAME, :ATTR)",
    "DELETE FROM lockinfo WHERE id_lockinfo = :ID AND li_name = :NAME",
    "SELECT li_attr FROM lockinfo  WHERE id_lockinfo = :LockID AND li_name = :LockName",
    "SELECT RefNo FROM PatAppl  WHERE RefNo = :RefNo AND FormAppl = :FormAppl",
    "SELECT RefNo FROM lockinfo  WHERE RefNo = :RefNo ",
    // data dictionary
    " SELECT tn.id_tablename, tn.id_localize, qs.tnlargename as tnname,   tn.tnsmallname as "
    "tnprgname, tn.tnsmallname as tncode,   tn.tntype, qs.tnmaintenance, qs.tnintegercode, "
    "qs.tnmultilang, qs.tnedit, qs.id_fq,   tn.id_relatname, tn.tnsmallname, qs.tnlargename, "
    "qs.tnviewdata, qs.dateb, qs.datee  FROM tablename3 tn  JOIN querystatement qs ON "
    "qs.id_tablename = tn.id_tablename  WHERE (qs.dateb <= :workdate AND qs.datee > :work_date) "
    "AND tn.id_tablename <> -1  ORDER BY tn.id_tablename",
    " SELECT tn.id_tablename as id_relatname, tn.id_tablename1,  tn.id_tablename2, /*0 as "
    "rn_count, */ tn.dateb, tn.datee  FROM tablename3 tn  WHERE tn.tntype = 'R' AND tn.dateb <= "
    ":workdate AND tn.datee > :workdate  ORDER BY id_tablename",
    "SELECT q.id_fq, q.id_tablename, q.fqselect,  q.fqupdate, q.fqinsert, q.fqdelete, q.dateb, "
    "q.datee  FROM querystatement q  WHERE q.dateb <= :workdate AND q.datee > :workdate AND "
    "q.id_fq <> -1  ORDER BY q.id_tablename ",
    "SELECT id_tablename, id_column, tcname, tcrealtable, tcrealcolumn, tcsmalllabel, "
    "tcsmallwidth, tclargelabel, tclargewidth, tcvisible, tcreadonly, tctypecontrol, "
    "tcsqldatatype, tcprimkey, tclargetop, tclargeleft, tclargeheight, tcreferfield, tcreferindex "
    ", id_tablename2, tcname2, tcnamekey, tcunique, tcmultilang FROM tablecolumn  WHERE dateb <= "
    ":workdate AND datee > :workdate ",
    // files stored in the database
    "SELECT MAX(FileID) FROM Directory WHERE FormID =:FormID",
    "INSERT INTO FAT (FormID, FileID, ClusterNo, "
    "ClusterData)VALUES(:FormID,:FileID,:ClusterNo,:ClusterData)",
    "DELETE FROM FAT WHERE FormID =:FormID AND FileID =:FileID",
    "DELETE FROM Directory WHERE FormID =:FormID AND FileID =:FileID",
    "SELECT FileID FROM Directory WHERE FormID =:FormID",
    "SELECT * FROM Directory WHERE (FormID = :FormID) AND (UPPER(FileName) LIKE :Pattern ESCAPE "
    "'\\')",
    "SELECT * FROM Directory WHERE (FormID = :FormID) AND ((FileName = :FileName1 ) OR (FileName = "
    ":FileName2)) ",
    "SELECT d.filetype FROM directory d WHERE d.fileid = :fileid and d.formid = :formid",
    "SELECT FileID FROM Directory WHERE (FormID = :FormID) AND (FileName CONTAINING :Text)",
    "SELECT FileID, FileName FROM Directory WHERE (FormID = :FormID) AND (FileType = :FileType)",
    "INSERT INTO Directory (FormID, FileID, FileName, FileDate, FileSize, FileCountCluster, "
    "FileType) values(:FormID, :FileID, :FileName, :FileDate, :FileSize, :FileCountCluster, "
    ":FileType)",
    "SELECT FileName, FileSize FROM Directory WHERE FormID =:FormID AND FileID =:FileID",
    "SELECT ClusterData, ClusterNo from FAT where FormID =:FormID AND FileID =:FileID ORDER BY "
    "ClusterNo",
    // fees
    "INSERT INTO fee(fsched_id, fapp, fdate, fstruct)  VALUES (:fsched_id, :fapp, :fdate, "
    ":fstruct) ",
    "UPDATE fee SET fapp = :fapp, fdate = :fdate,  fstruct = :fstruct  WHERE fsched_id = "
    ":fsched_id ",
    "DELETE FROM fee WHERE FSched_ID = 1",
    " SELECT DISTINCT f.fsched_id, f.fdate, f.fapp, f.fstruct  FROM fee f  JOIN localize l ON "
    "l.feeapp = f.fapp  WHERE f.fapp in ('A', 'B') AND l.id_parent <> 3 ORDER BY f.fapp, f.fdate, "
    "f.fstruct",
    "SELECT * FROM fee WHERE fsched_id = 1",
    "SELECT * FROM fdetail WHERE fsched_id = 1",
    "SELECT DISTINCT id_parent, feeapp, feecursor, feecurr FROM localize WHERE lo_type = '1' AND "
    "feeapp = :feeapp",
    "DELETE FROM fdetail WHERE FSched_ID = 1",
    "INSERT INTO FDetail (FSched_ID, FCurr, FSeqNo, FSum, FDisplay, FMode) VALUES(:FSched_ID, "
    ":FCurr, :FSeqNo, :FSum, :FDisplay, :FMode)",
    "SELECT DISTINCT feeapp, feecurr FROM localize WHERE lo_type = '1' ",
    // housekeeping and the form row stream
    "Delete FROM FAT WHERE FormID in (SELECT FormId FROM Backup)",
    "Select PatAppl.ApplSeqNo FROM Backup,Forms,PatAppl WHERE (Forms.FormID = Backup.FormId) AND "
    "(Forms.ApplSeqNo = PatAppl.ApplSeqNo)",
    "Delete FROM PatAppl WHERE ApplSeqNo = :ApplSeqNo",
    "Delete FROM Directory WHERE FormID=1",
    "DELETE FROM PatAppl WHERE ApplSeqNo=1",
    " SELECT FormID FROM Forms  WHERE ApplSeqNo=1",
    " SELECT F1.ApplSeqNo, Count(F1.FormID) FROM Forms F1  JOIN Forms F2 ON F2.ApplSeqNo = "
    "F1.ApplSeqNo  WHERE F2.FormID = 1 GROUP BY F1.ApplSeqNo ",
    "UPDATE Forms   SET FolderID = :newFolderID, CryptoHex = NULL   WHERE ApplSeqNo=:ApplSeqNo AND "
    "FormID=:FormID AND FolderID=:oldFolderID",
    "DELETE FROM Backup",
    "INSERT INTO Backup (FormId) VALUES (:FormId)",
    "SELECT PatAppl.*, Forms.* FROM Forms, Backup, PatAppl WHERE (Forms.FormID = Backup.FormId) "
    "AND (Forms.ApplSeqNo = PatAppl.ApplSeqNo)",
    "SELECT FAT.* FROM Backup, FAT WHERE (FAT.FormID = Backup.FormId) ",
    // update import
    "SELECT COUNT(*) FROM Dic ",
    "SELECT * FROM Dic ",
    "SELECT DLang, DInd, DWord FROM Dic ORDER BY DInd",
    "INSERT INTO Dic (DLang, DInd, DWord) VALUES (:DLang, :DInd, :DWord)",
    "DELETE FROM Dic WHERE DLang = :DLang AND DInd = :DInd",
    "UPDATE Dic SET DWord = :DWord WHERE DLang = :DLang AND DInd = :DInd",
    "SELECT Fee.FSched_ID, Fee.FApp FApp, Fee.FDate FDate, Fee.FStruct FStruct, "
    "Fee.FRemark,FDetail.FSeqNo FSeqNo, FDetail.FCurr FCurr, FDetail.FSum, "
    "FDetail.FDisplay,FDetail.FMode FROM Fee,FDetail WHERE (Fee.FSched_ID = FDetail.FSched_ID) ",
    "INSERT INTO Fee (FSched_ID, FApp, FDate, FStruct, FRemark)VALUES(:FSched_ID, :FApp, :FDate, "
    ":FStruct, :FRemark)",
    "UPDATE Fee SET FApp=:FApp, FDate=:FDate, FStruct=:FStruct, FRemark=:FRemark WHERE FSched_ID = "
    ":FSched_ID ",
    "UPDATE FDetail SET FSum=:FSum, FDisplay=:FDisplay, FMode=:FMode WHERE FCurr=:FCurr AND "
    "FSeqNo=:FSeqNo AND FSched_ID = :FSched_ID",
    "SELECT FSched_ID, FSeqNo, FCurr, FSum, FDisplay, FMode FROM FDetail ",
    "SELECT z.id_localize, z.lo_code, z.lo_name, z.lo_type, z.formtyp,   z.id_parent, z.dateb, "
    "z.datee, z.feeapp, z.feecursor, z.feecurr, z.isreadonly,   lp.lo_code as parentcode FROM "
    "localize z   LEFT JOIN localize lp ON lp.id_localize = z.id_parent ",
    "SELECT z.id_localize, z.lo_code, z.lo_name, z.lo_type, z.formtyp,   z.id_parent, z.dateb, "
    "z.datee, z.feeapp, z.feecursor, z.feecurr, z.isreadonly,   p.applseqno, p.licno, "
    "p.insttimestmp, p.refno, p.appstatus, p.formappl,   f.formid, f.formtyp, f.uid, f.folderid,   "
    "lp.lo_code as parentcode FROM localize z   LEFT JOIN localize lp ON lp.id_localize = "
    "z.id_parent   LEFT JOIN patappl p ON p.applseqno = (-1 * z.id_localize)   LEFT JOIN forms f "
    "ON f.applseqno = p.applseqno ",
    "SELECT z.id_tablename, z.id_localize, z.id_tablename1, z.id_tablename2,  z.id_relatname, "
    "z.tnsmallname, z.tntype, z.tnonlydb3, z.dateb, z.datee, l.lo_code,  tbl1.tnsmallname as "
    "tnsmallname1, tbl2.tnsmallname as tnsmallname2,  r.tnsmallname as relatname FROM tablename3 z "
    "   LEFT JOIN localize l ON l.id_localize = z.id_localize    LEFT JOIN tablename3 tbl1 ON "
    "z.id_tablename1 = tbl1.id_tablename    LEFT JOIN tablename3 tbl2 ON z.id_tablename2 = "
    "tbl2.id_tablename    LEFT JOIN tablename3 r ON z.id_relatname = r.id_tablename ",
    "SELECT z.id_column, z.id_tablename, z.tcname, z.tcrealtable,  z.tcrealcolumn, z.tcsmalllabel, "
    "z.tcsmallwidth, z.tclargelabel, z.tclargewidth,  z.tcvisible, z.tcreadonly, z.tcmandatory, "
    "z.tctypecontrol, z.tcsqldatatype,  z.tcprimkey, z.tclargetop, z.tclargeleft, z.tclargeheight, "
    "z.tcreferfield,  z.tcreferindex, z.id_tablename2, z.tcname2, z.tcnamekey, z.tcunique,  "
    "z.tcmultilang, z.dateb, z.datee, z.tcradiobtns,  t.tnsmallname, t2.tnsmallname as "
    "tnsmallname2 FROM tablename3 t    JOIN tablecolumn z ON t.id_tablename = z.id_tablename    "
    "LEFT JOIN tablename3 t2 ON t2.id_tablename = z.id_tablename2 ",
    "SELECT z.id_fq, z.id_tablename, z.fqselect, z.fqupdate, z.fqinsert,  z.fqdelete, "
    "z.tnlargename, z.tnmaintenance, z.tnedit, z.tnintegercode,  z.tnmultilang, z.tnviewdata, "
    "z.dateb, z.datee,  t.tnsmallname, t.id_relatname, tt.tnsmallname as relatsmallname  FROM "
    "tablename3 t  JOIN querystatement z ON z.id_tablename = t.id_tablename  LEFT JOIN tablename3 "
    "tt ON tt.id_tablename = t.id_relatname ",
    " INSERT INTO patappl (applseqno, licno, insttimestmp, refno, appstatus, formappl)  VALUES "
    "(:applseqno, :licno, :insttimestmp, :refno, :appstatus, :formappl)",
    " INSERT INTO FORMS (formid, applseqno, formtyp, uid, folderid)  VALUES (:formid, :applseqno, "
    ":formtyp, :uid, :folderid)",
    "SELECT GEN_ID(gen_tableitem, 0) FROM RDB$DATABASE",
    "SELECT MAX(id_localize) FROM localize WHERE id_parent IS NULL",
    "SELECT gen_id(gen_relatitem, 0) FROM rdb$database",
    "SELECT ID_TABLEITEM FROM TABLEITEM WHERE (TICODE = :TICODE) AND (ID_TABLENAME = "
    ":ID_TABLENAME) AND ( TABLEITEM.DateB <= :DateMaintenance1 ) AND ( TABLEITEM.DateE > "
    ":DateMaintenance2 )",
    // sessions, login, folders and the file grid
    "SELECT * FROM eusers WHERE uid = :uid",
    " INSERT INTO Journal(UID, ID_LOCALIZE, JNDESCRIPTION, JNTYPE)  VALUES(:UID, :ID_LOCALIZE, "
    ":JNDESCRIPTION, :JNTYPE) ",
    "INSERT INTO UInherit (UID, UIDP) VALUES (:UID, :UIDP)",
    "INSERT INTO UInherit (UID, UIDP) SELECT 60001, UIDP FROM UInherit WHERE UID = 60000",
    "SELECT UID FROM EUSERS WHERE (UNAME = :UNAME) AND ((UTYPE = 4) OR (UTYPE = 1))",
    "SELECT u.uidp FROM uinherit u  JOIN eusers s ON u.uidp = s.uid  WHERE u.uid = 10001  AND "
    "s.utype = 20",
    "SELECT id_group, id_parent FROM u_p_groups_parent(30000)",
    " SELECT DISTINCT u.uname, u.uid, u.uidparent  FROM uinherit p  LEFT JOIN uinherit r ON p.uid "
    "= r.uidp  LEFT JOIN eusers u ON u.uid = r.uid  WHERE   p.uidp in ( 30000 )   AND u.utype = 22 "
    "ORDER BY u.uidparent, u.uname ",
    "SELECT FormID, RefNo, FolderID FROM PatAppl p, Forms f WHERE f.ApplSeqNo=p.ApplSeqNo AND "
    "AppStatus IN ('A', 'B', 'T') AND (FolderID <> 50001) AND FormAppl*100+FormTyp = 1901 ORDER BY "
    "RefNo ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND FormId =1",
    "SELECT Count(*) FROM PatAppl p, Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND "
    "f.UID=e.UID AND (f.UID=10001 OR f.UID=0) AND    (f.FolderID IN (SELECT UID FROM UPerm WHERE "
    "UID_OBJ = 209 AND UID_OWNER = 10001) OR f.FolderID IN (SELECT DISTINCT ui.UID FROM uinherit "
    "ui JOIN u_p_groups_parent(10001) folders ON folders.id_parent = ui.uidp) OR f.FolderID = "
    "50003) AND ( NOT (p.AppStatus IN ('T', 'B', 'A', '0', 'V'))) AND p.FormAppl*100 + f.FormTyp "
    "IN (1901, 1902)",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND f.FolderID <> 50001 AND "
    "(p.AppStatus in ('T', 'B', 'A')) AND p.FormAppl*100 + f.FormTyp IN (0)  ORDER BY FormAppl "
    "DESC, FormTyp  DESC ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND f.FolderID = 50003 AND "
    "p.AppStatus = 'F' AND p.FormAppl*100 + f.FormTyp IN (0)  ORDER BY LastSaved DESC ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID  ORDER BY RefNo ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID  ORDER BY SentDate ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID  ORDER BY ApplRecNo ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID  ORDER BY Retry ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID  ORDER BY AppStatusInt ",
    "SELECT f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, p.AppStatus, e.UName FROM PatAppl p, "
    "Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID  ORDER BY AttachCount DESC, "
    "RefNo",
    "SELECT p.ApplSeqNo FROM PatAppl p, Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND "
    "f.UID=e.UID AND f.FolderID=:FolderID",
    "SELECT UID, UIDParent, UName FROM EUsers WHERE (UType = 6) AND (UID>50010 OR UID<50000) AND "
    "(UID IN (SELECT UID FROM UPerm WHERE UID_OBJ = 209 AND UID_OWNER = 10001) OR UID IN (SELECT "
    "DISTINCT ui.UID FROM uinherit ui JOIN u_p_groups_parent(10001) folders ON folders.id_parent = "
    "ui.uidp)) ORDER BY UIDPARENT, UName",
    "INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) VALUES(:UID, :UIDParent, "
    ":UName, :UDescription, :UType)",
    "INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (:UID, :UID_OBJ, :UID_OWNER)",
    "UPDATE EUsers SET UName=:UName WHERE UID=:UID",
    "SELECT UID, UIDPARENT, UName FROM EUsers WHERE UType = 6 AND UIDPARENT = 50003 AND UID <> "
    "50003 ORDER BY UName",
    "DELETE FROM EUsers WHERE UID=:UID",
    "SELECT Count(*) FROM Forms WHERE FolderID IN (50003, 50004)",
    "SELECT * FROM EUsers WHERE UNAME = :UNAME AND UTYPE = :UTYPE",
    "UPDATE EUSERS SET UDISABLED = 1 WHERE UID = 60001",
    // signing and filing
    "UPDATE Forms SET Retry = 0, CryptoHex = NULL WHERE FormID = 1",
    "UPDATE PatAppl SET AppStatus = 'S' WHERE (ApplSeqNo = 1)",
    "UPDATE Forms SET ApplRecNo = :ApplRecNo, CryptoHex = NULL  WHERE (FormID = 1)",
    "UPDATE Forms SET LastSaved = :LastSaved, CryptoHex = NULL  WHERE (FormID = 1)",
    "UPDATE Forms SET Description = :Description, CryptoHex = NULL  WHERE (FormID = 1)",
    "SELECT Receipt FROM Forms WHERE FormID=:FormID",
    "UPDATE Forms SET Receipt=:Receipt, SentDate=:SentDate, CryptoHex = NULL WHERE FormID=:FormID",
    "SELECT LastSaved FROM FORMS WHERE FORMID=1",
    "UPDATE Forms SET Retry = 2, CryptoHex = NULL WHERE FormID = 1",
    "SELECT f.FormID FROM PatAppl p, Forms f WHERE f.ApplSeqNo = p.ApplSeqNo AND RefNo = :RefNo "
    "AND FormAppl = :FormAppl AND FormID = 1",
    "SELECT * FROM forms f  JOIN patappl p ON p.applseqno = f.applseqno WHERE f.formid = :formid",
    "SELECT * FROM forms WHERE applseqno = :applseqno",
    "UPDATE forms SET retry = :retry + 1 WHERE applseqno = :applseqno",
    "UPDATE patappl SET appstatus = 'C' WHERE applseqno = :applseqno",
    "UPDATE forms SET sentdate = :sentdate, lastsaved = :lastsaved, applrecno = :applrecno  WHERE "
    "formid = :formid",
    "SELECT * FROM Person WHERE ((PersTyp = 1) OR (PersTyp = 2) OR (PersTyp = 3)) AND FormID = "
    ":FormID ORDER BY PersID ",
    "SELECT * FROM Person WHERE ((PersTyp = 1) OR (PersTyp = 2)) AND FormID = :FormID ORDER BY "
    "PersID ",
    // user administration
    "SELECT * FROM eusers WHERE ((ufirstname || ' ' || ulastname CONTAINING :T) OR (ufirstname "
    "CONTAINING :T AND ulastname IS NULL) OR (ulastname CONTAINING :T AND ufirstname IS NULL))  "
    "AND utype = 4 ORDER BY uname",
    "INSERT INTO eusers (uid, uname, udescription, utype, ulastname,  ufirstname, up, uidparent, "
    "udisabled) VALUES(:uid, :uname, :udescription, :utype, :ulastname, :ufirstname, :up, "
    ":uidparent, :udisabled)",
    "UPDATE eusers SET uname = :uname, udescription = :udescription,  ulastname = :ulastname, "
    "ufirstname = :ufirstname, up = :up, uidparent = :uidparent,  udisabled = :udisabled  WHERE "
    "uid = :uid",
    "DELETE FROM eusers WHERE uid = :uid",
    "SELECT * FROM eusers WHERE uname = :uname AND utype = :utype AND uid <> :uid  AND (udisabled "
    "IS NULL OR udisabled <> '1')",
    "UPDATE eusers SET uid = uid WHERE uid = 10",
    "SELECT * FROM eusers WHERE utype = 4 AND (udisabled IS NULL OR udisabled <> '1') AND uid <> "
    "10001 ORDER BY uname",
    "SELECT u.*, i.uidp FROM eusers u JOIN uinherit i ON i.uid = u.uid  WHERE u.utype in (20, 4) "
    "AND i.uidp = :uidp AND (u.udisabled IS NULL OR u.udisabled <> '1')  ORDER BY u.ufirstname, "
    "u.ulastname, u.uname",
    "SELECT COUNT(u.uid) as IDCount FROM eusers u  JOIN uinherit i ON i.uid = u.uid WHERE u.utype "
    "in (20, 4) AND i.uidp = :uidp  AND (u.udisabled IS NULL OR u.udisabled <> '1')",
    "SELECT u.uname, i.uidp, i.uid FROM eusers u JOIN uinherit i ON i.uidp = u.uid  WHERE u.utype "
    "in (20) AND i.uid = :uid AND (u.udisabled IS NULL OR u.udisabled <> '1')  ORDER BY u.uname",
    "SELECT COUNT(u.uid) as IDCount FROM eusers u  JOIN uinherit i ON i.uidp = u.uid WHERE u.utype "
    "in (20) AND i.uid = :uidp ",
    "DELETE FROM uinherit WHERE uid = :uid and uidp = :uidp",
    "SELECT * FROM uinherit WHERE uid = :uid AND uidp = :uidp",
    "SELECT p.id_group, p.id_parent, u.uname  FROM u_p_groups_parent(:groupkey) p  LEFT JOIN "
    "eusers u ON p.id_parent = u.uid  WHERE p.id_parent = :id_parent AND (u.udisabled IS NULL OR "
    "u.udisabled <> '1')",
    "UPDATE forms SET uid = 10001 WHERE uid = :uid",
    "SELECT * FROM uinherit WHERE uidp = :uidp",
    "SELECT i.uid, i.uidp  FROM uinherit i JOIN eusers u ON u.uid = i.uid WHERE u.utype = 21 AND "
    "(u.udisabled IS NULL OR u.udisabled <> '1')",
    "SELECT u.* FROM eusers u WHERE u.utype = :utype ORDER BY u.uidparent, u.uname",
    "DELETE FROM uinherit WHERE uidp = :uidp",
    "SELECT i.uid, i.uidp FROM uinherit i, eusers u WHERE u.uid = i.uid AND i.uidp = :uidp AND "
    "u.utype = 6",
    "DELETE FROM uinherit WHERE uidp = :uidp AND uid in (SELECT uid FROM eusers u WHERE utype = 6)",
    "SELECT UID, UIDParent, UName FROM EUsers WHERE UType = 6 AND (UID>50010 OR UID<50000) AND "
    "(UID IN (SELECT UID FROM UPerm WHERE UID_OBJ = 209 AND UID_OWNER = 50015) OR UID IN (SELECT "
    "DISTINCT ui.UID FROM uinherit ui JOIN u_p_groups_parent(30000) folders ON folders.id_parent = "
    "ui.uidp) OR UID IN (SELECT DISTINCT ui.UID FROM uinherit ui WHERE ui.uidp = 30000))",
    "SELECT * FROM eusers WHERE uid = :uid AND (udisabled IS NULL OR udisabled <> '1')",
    "SELECT DISTINCT u.ufirstname, u.ulastname, u.uid FROM uinherit i  LEFT JOIN eusers u ON u.uid "
    "= i.uid  WHERE   i.uidp in ( 30000 )   AND u.utype = 4 AND (u.udisabled IS NULL OR "
    "u.udisabled <> '1')",
    "UPDATE eusers SET up = :up WHERE utype = :utype and uname = :uname",
    // address book
    "SELECT * FROM CRegInfo WHERE CPers_ID = 1 ORDER BY CRegNo_ID",
    "SELECT Count(C.CPERS_ID) FROM Contact C ",
    "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, Upper(CNamLegl), Upper(CNamQual), C.* FROM "
    "Contact C ORDER BY 2, 5, 3, 6, 4",
    "SELECT * FROM Contact C WHERE C.CNamLegl = :CNamLegl",
    "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, CRegion,  "
    "CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, JAddrCity,  "
    "CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CRegCount, CAdd3, "
    "CNATIONALDATA FROM Contact ",
    "INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, "
    "CRegion,  CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, "
    "JAddrCity,  CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CRegCount, CAdd3, "
    "CNATIONALDATA ) VALUES (:CPers_ID, :CNamTyp, :CNamLegl, :CNamQual, :CNameMiddle, :CNamPref, "
    ":CCountry, :CRegion,  :CKeyWord, :CStreetDtls, :CCity, :CPCode, :JNamLast, :JNamFirst, "
    ":JAddrAtt, :JAddrStr, :JAddrCity,  :CNatio, :CResid, :CCountryInc, :CStateInc, :CPhoNo, "
    ":CFaxNo, :CEMail, :CRegCount, :CAdd3, :CNATIONALDATA )",
    "UPDATE Contact SET CNamTyp = :CNamTyp, CNamLegl = :CNamLegl, CNamQual = :CNamQual, "
    "CNameMiddle = :CNameMiddle,  CNamPref = :CNamPref, CCountry = :CCountry, CRegion = :CRegion, "
    "CKeyWord = :CKeyWord,  CStreetDtls = :CStreetDtls, CCity = :CCity, CPCode = :CPCode, JNamLast "
    "= :JNamLast,  JNamFirst = :JNamFirst, JAddrAtt = :JAddrAtt, JAddrStr = :JAddrStr, JAddrCity = "
    ":JAddrCity,  CNatio = :CNatio, CResid = :CResid, CCountryInc =:CCountryInc, CStateInc "
    "=:CStateInc,  CPhoNo = :CPhoNo, CFaxNo = :CFaxNo, CEMail = :CEMail, CRegCount=:CRegCount, "
    "CAdd3 = :CAdd3 , CNATIONALDATA = :CNATIONALDATA WHERE CPers_ID = :CPers_ID ",
    "DELETE FROM CRegInfo WHERE CPers_ID = 1",
    "DELETE FROM Contact WHERE CPers_ID = 1",
    "INSERT INTO CREGINFO (CPERS_ID, CREGNO_ID, CROUTE, CROLE, CREGNO) VALUES (:CPERS_ID, "
    ":CREGNO_ID, :CROUTE, :CROLE, :CREGNO)",
    "SELECT COUNT(*) FROM Contact c ",
    "SELECT * FROM Contact c ",
    "SELECT p.AppStatus, f.AttachCount, p.RefNo, p.FormAppl,  f.FilLang, f.PersNamLegal, "
    "f.FormTyp, f.LastSaved  FROM PatAppl p, Forms f WHERE (f.ApplSeqNo=p.ApplSeqNo) AND "
    "(FormID=:FormID)",
    "SELECT p.FormAppl, f.FormTyp FROM PatAppl p, Forms f WHERE (f.ApplSeqNo=p.ApplSeqNo) AND "
    "(FormID=:FormID)",
    "SELECT p.AppStatus FROM PatAppl p JOIN Forms f ON f.ApplSeqNo=p.ApplSeqNo WHERE "
    "(FormID=:FormID)",
    "SELECT PatAppl.LicNo, PatAppl.InstTimeStmp, PatAppl.ApplSeqNo, PatAppl.RefNo, "
    "PatAppl.ApplSubDate, PatAppl.AppKeyWrd, PatAppl.AppRoute, PatAppl.AppDir, PatAppl.AppStatus, "
    "PatAppl.FormAppl, Forms.FormID, Forms.UID, Forms.FormTyp, Forms.PersNamLegal, "
    "Forms.PersNamQual, Forms.ApplRecNo, Forms.REDVALIDCOUNT, Forms.YELLOWVALIDCOUNT, "
    "Forms.GREENVALIDCOUNT, Forms.ATTACHCOUNT, Forms.CodePage, Forms.FilLang, Forms.LastSaved, "
    "Forms.Retry, Forms.Sender, Forms.Receipt, Forms.FormStatus, Forms.FormValid FROM PatAppl, "
    "Forms WHERE (Forms.ApplSeqNo = PatAppl.ApplSeqNo)",
    "INSERT INTO PatAppl (LicNo, InstTimeStmp, ApplSeqNo, RefNo, ApplSubDate, AppKeyWrd, AppRoute, "
    "AppDir, AppStatus, FormAppl) VALUES (:LicNo, :InstTimeStmp, :ApplSeqNo, :RefNo, :ApplSubDate, "
    ":AppKeyWrd, :AppRoute, :AppDir, :AppStatus, :FormAppl) ",
    "INSERT INTO Forms (ApplSeqNo, FormID, UID, FormTyp,PersNamLegal, PersNamQual, ApplRecNo, "
    "REDVALIDCOUNT, YELLOWVALIDCOUNT, GREENVALIDCOUNT, ATTACHCOUNT, CodePage, FilLang, LastSaved, "
    "Retry, Sender, Receipt, FormStatus, FormValid) VALUES (:ApplSeqNo, :FormID, :UID, :FormTyp, "
    ":PersNamLegal, :PersNamQual, :ApplRecNo, :REDVALIDCOUNT, :YELLOWVALIDCOUNT, :GREENVALIDCOUNT, "
    ":ATTACHCOUNT, :CodePage, :FilLang, :LastSaved, :Retry, :Sender, :Receipt, :FormStatus, "
    ":FormValid) ",
    // gateway
    "SELECT f.*, p.*, l.lo_name, u.ufirstname, u.ulastname  FROM forms f JOIN patappl p ON "
    "p.applseqno = f.applseqno  JOIN localize l ON l.id_parent = p.formappl AND f.formtyp = "
    "l.formtyp LEFT JOIN eusers u ON u.uid = f.uid  WHERE f.formid = :id",
    "SELECT fld.uname as foldername, fld.uidparent FROM eusers fld WHERE fld.uid = :uid",
    "SELECT * FROM eusers WHERE uname = :uname",
    "SELECT * FROM eusers WHERE UPPER(uname) = :uname AND utype = 6",
    "SELECT * FROM eusers WHERE uid = :uidparent AND UPPER(uname) = :uname",
    " DELETE FROM patappl p  WHERE p.applseqno in   (SELECT f.applseqno FROM forms f WHERE "
    "f.lastsaved < :validdate and f.cryptohex IS NOT NULL)   AND (p.appstatus = 'V')",
    "UPDATE patappl SET appstatus = :appstatus WHERE applseqno = :applseqno",
    "UPDATE forms SET folderid = :folderid WHERE applseqno = :applseqno",
    " SELECT *  FROM forms f  JOIN patappl p ON f.applseqno = p.applseqno  WHERE f.formid = "
    ":formid ",
    "SELECT l.id_parent, f.formtyp FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN "
    "localize l ON l.id_parent = p.formappl AND f.formtyp = l.formtyp WHERE p.applseqno = "
    ":applseqno",
    "UPDATE patappl SET appstatus = 'R' WHERE applseqno = :applseqno",
    "UPDATE forms SET cryptohex = NULL WHERE applseqno = :applseqno",
    "SELECT * FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN localize l ON "
    "l.id_parent = p.formappl AND f.formtyp = l.formtyp WHERE (p.appstatus in ('F', 'S','R','C')) "
    "AND formid > -1 AND f.FOLDERID <> 50001 AND p.appstatus = 'C' AND f.folderid in (50003) AND "
    "l.ID_PARENT = 19 AND l.FORMTYP = 1",
    "SELECT * FROM eusers WHERE uidparent = 50003",
    "SELECT * FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN localize l ON "
    "l.id_parent = p.formappl AND f.formtyp = l.formtyp WHERE formid = :formid AND (p.appstatus = "
    "'V')",
    "UPDATE forms SET wasexported = 1 WHERE formid = :formid",
    " SELECT *   FROM     directory d     JOIN fat f ON f.fileid = d.fileid AND f.formid = "
    "d.formid   WHERE     d.formid = :formid AND UPPER(d.filename) LIKE '%.ZIP%'   ORDER BY     "
    "f.fileid, f.clusterno ",
    " SELECT *  FROM forms f  JOIN patappl p ON f.applseqno = p.applseqno  WHERE    f.formid = "
    ":formid    AND ((f.wasexported IS NULL) or (f.wasexported = 0))    AND p.appstatus = 'C' ",
    "SELECT * FROM forms f  JOIN patappl p ON p.applseqno = f.applseqno WHERE f.cryptohex = "
    ":cryptohex AND p.appstatus = 'V'",
    "DELETE FROM directory WHERE formid = :formid",
    " UPDATE patappl p  SET p.refno = NULL, p.applsubdate = NULL,    p.appkeywrd = NULL, "
    "p.approute = NULL,    p.appdir = NULL, p.appstatusint = NULL  WHERE p.applseqno = :applseqno ",
    "UPDATE forms SET applrecno = NULL, attachcount = NULL, codepage = NULL, description = NULL, "
    "fillang = NULL, folderid = NULL, formvalid = NULL, fpuid = NULL, greenvalidcount = NULL, "
    "persnamlegal = NULL, persnamqual = NULL, receipt = NULL, redvalidcount = NULL, retry = NULL, "
    "sender = NULL, sentdate = NULL, signedby = NULL, fuid = NULL, version360 = NULL, wasexported "
    "= NULL, yellowvalidcount = NULL WHERE formid = :formid",
    "DELETE FROM PatAppl WHERE ApplSeqNo = :ApplSeqNo",
    // per-user files
    "SELECT UPID, UID, UPTYPE, UPNAME, UPEXT, UPDATA FROM uprofile WHERE uid = :F_UID AND uptype = "
    ":F_UPTYPE AND upname = :F_UPNAME",
};

// Prepares every entry of Statements in one transaction and counts those the database rejects. An
// unknown table, column, procedure or generator fails here, reported with the statement text and
// the database's message.
TEST(SchemaStatements, EveryStatementPreparesAgainstTheSchema) {
    // Each test in the suite makes its own database in its own temporary folder, so nothing one
    // test writes is seen by another.
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    // Without a connection every statement would fail for the same reason, so the test stops at
    // once.
    ASSERT_TRUE(db->Connected());
    // The statements are built on the raw attachment under one read-write transaction, started
    // before the loop and shared by every statement.
    TFbTransaction tra(db->Attachment(), TFbTransactionKind::ReadWrite);
    tra.Start();
    // Rejections are counted here and reported one by one, so the final check needs only the
    // total.
    int failures = 0;
    // The order of Statements affects only the order of the messages, since each failure names its
    // own statement text.
    for (const char* sql : Statements) {
        try {
            // Only the constructor runs: the statement object is dropped at the end of the try
            // block and nothing here executes it, so no data is touched. A rejection arrives as
            // EDatabaseError from the constructor.
            TFbStatement stmt(tra, sql);
        } catch (const EDatabaseError& e) {
            ++failures;
            // ADD_FAILURE records a failure without leaving the test, so the loop goes on and
            // every bad statement is listed, not just the first.
            ADD_FAILURE() << sql << "\n  " << e.Message();
        }
    }
    // Nothing was executed, so the rollback only ends the transaction.
    tra.Rollback();
    // Zero means every entry prepared; any other value equals the number of failures already
    // listed with their messages.
    EXPECT_EQ(failures, 0);
}

// Builds a group graph that contains a cycle and checks that u_p_groups_parent lists each ancestor
// of the starting key once and still returns.
TEST(SchemaStatements, GroupWalkStopsOnCycles) {
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    // 60001 in group 60002 in group 60003 in group 60002 (a cycle), and 60003 in 30000.
    db->StartTransaction();
    // The two new groups get type 20, the same type the seeded group 30000 has.
    for (int g : {60002, 60003})
        ASSERT_TRUE(db->ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE) VALUES (:U, 'g', 20)",
                                {{"U", Variant(g)}}));
    // Membership rows list the member first and the group second: 60002 and 60003 each name the
    // other, and 60003 also belongs to 30000.
    for (auto [u, p] : {std::pair{60001, 60002}, {60002, 60003}, {60003, 60002}, {60003, 30000}})
        ASSERT_TRUE(db->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (:U, :P)",
                                {{"U", Variant(u)}, {"P", Variant(p)}}));
    // Committed before the query opens, so the walk reads the new rows.
    db->Commit();
    auto q = db->NewQuery();
    // Ordering by id_parent makes the expected list independent of the order in which the walk
    // finds the groups.
    q->SetSQL("SELECT id_group, id_parent FROM u_p_groups_parent(:KEY) ORDER BY id_parent");
    // KEY is the start of the walk, bound by name as an integer.
    q->ParamByName("KEY").SetAsInteger(60001);
    q->Open();
    std::vector<int> parents;
    // The result is read until Eof, taking ID_PARENT by name from each row.
    for (; !q->Eof(); q->Next())
        parents.push_back(q->FieldByName("ID_PARENT").AsInteger());
    // Walk from 60001: 60002 directly, 60003 through 60002, then 60002 again through the cycle,
    // which is not repeated, and 30000 through 60003. The start key itself is not listed, and
    // ordering gives 30000, 60002, 60003.
    EXPECT_EQ(parents, (std::vector<int>{30000, 60002, 60003}));
}

// Checks rows the freshly made database must already hold. Each check reads the first column of a
// one-row query as text and compares it with the expected string.
TEST(SchemaStatements, SeedRowsAreThere) {
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    struct Case {
        const char* sql;
        const char* value;
    };
    // Worked values: UDISABLED and UADMIN are concatenated, so "11" means both are '1' for UID 0.
    // The escaped quotes make the expected name contain real double quotes. The last query counts
    // type-22 rows that have at least one type-22 child, which gives the 13 used above.
    const Case cases[] = {
        {"SELECT UDISABLED || UADMIN FROM EUSERS WHERE UID = 0", "11"},
        {"SELECT COUNT(*) FROM EUSERS WHERE UID = 10", "1"},
        {"SELECT UNAME FROM EUSERS WHERE UID = 10001 AND UTYPE = 4 AND UP IS NULL",
         "Administrator"},
        {"SELECT UNAME FROM EUSERS WHERE UID = 30000 AND UTYPE = 20", "Administrators"},
        {"SELECT COUNT(*) FROM EUSERS WHERE UTYPE = 6 AND UID BETWEEN 50000 AND 50010", "11"},
        {"SELECT UNAME FROM EUSERS WHERE UID = 20315", "Move Draft To \"Ready to Sign\""},
        {"SELECT UIDPARENT FROM EUSERS WHERE UID = 20133", "20100"},
        {"SELECT COUNT(*) FROM EUSERS WHERE UTYPE = 22", "65"},
        // the administrator holds every leaf of the privilege tree (the 65 rows less their 13
        // headings) through group 30000 and profile 50011
        {"SELECT COUNT(DISTINCT u.uid) FROM uinherit p LEFT JOIN uinherit r ON p.uid = r.uidp "
         "LEFT JOIN eusers u ON u.uid = r.uid WHERE p.uidp IN (SELECT id_parent FROM "
         "u_p_groups_parent(10001)) AND u.utype = 22",
         "52"},
        {"SELECT COUNT(*) FROM EUSERS h WHERE h.UTYPE = 22 AND EXISTS (SELECT 1 FROM EUSERS c "
         "WHERE c.UTYPE = 22 AND c.UIDPARENT = h.UID)",
         "13"},
    };
    for (const Case& c : cases) {
        // A fresh query for each case keeps one case's result from carrying into the next.
        // AsString turns counts into text, which is why every expected value is a string.
        auto q = db->NewQuery();
        q->SetSQL(c.sql);
        q->Open();
        EXPECT_EQ(q->Fields(0).AsString(), c.value) << c.sql;
    }
}

// CreateDatabaseIfMissing builds a complete database where no file exists, leaves any existing
// file as it is, and returns false when it cannot create the file.
TEST(SchemaStatements, MissingDatabaseIsCreatedOnceAndCompletely) {
    test::TempDir dir;
    // Nothing exists at this path yet, so the first call has to create the file and its schema.
    const std::string path = dir.File("made.fdb");
    ASSERT_TRUE(CreateDatabaseIfMissing(path, test::TestLogin()));
    auto db = test::ConnectTestDatabase(path);
    // LOCKINFO being known shows that the schema was laid down and the file is not just empty.
    EXPECT_TRUE(db->IsKnownTable("LOCKINFO"));
    // The delete succeeding shows that FORMS exists and that the new database accepts writes.
    ASSERT_TRUE(db->ExecSQL("DELETE FROM FORMS")); // a second call keeps the file as it is
    db->Disconnect();
    // Any existing file counts as present. The call returns true and the text is left unchanged,
    // so it does not check whether the file is a database.
    const std::string junk = dir.Write("junk.fdb", "not a database");
    EXPECT_TRUE(CreateDatabaseIfMissing(junk, test::TestLogin()));
    EXPECT_EQ(dir.Read("junk.fdb"), "not a database");
    // A path inside a folder that does not exist gives false, not an exception.
    EXPECT_FALSE(CreateDatabaseIfMissing(dir.File("no/such/folder/x.fdb"), test::TestLogin()));
    // A server name is made through that server; one nobody answers at is a failure.
    EXPECT_FALSE(CreateDatabaseIfMissing("127.0.0.1/1:/srv/db.fdb", test::TestLogin()));
}

} // namespace
} // namespace eqir
